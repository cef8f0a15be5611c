# Files compile four to a translation unit. Under the sanitizers most of a
# file's cost is the code its headers' inline functions and templates expand
# to, which a shared unit compiles once instead of four times: it about halves
# the test build and takes a third off the libraries', the larger part of CI's
# time. The libraries group only under the sanitizers, so the optimised build
# the benchmarks and the programs run is compiled file by file as ever.
#
# The groups are drawn from every file of a target, in name order, so the
# ThreadSanitizer build's subset of the tests compiles in the same company and
# meets no name its full build did not.
#
# A file listed in VORN_UNITY_ALONE compiles on its own: it defines a helper
# under the same name as one in a file it would be grouped with, or one whose
# overloads another file's calls would meet. A new file that meets such a name
# renames its helper or joins the list.
set(VORN_UNITY_GROUP_SIZE 4)
# A library's files group eight to a unit: four to a unit took 42 % off their
# compile, and eight about a quarter more. The desktop's and the session's
# files see the whole host, and four of them already take 3 GiB to compile, so
# they stay at four, as do the benchmark's.
set(VORN_UNITY_LIBRARY_GROUP_SIZE 8)
set(VORN_UNITY_HEAVY_TARGETS vorn_desktop vorn_native_window vorn_bench)
set(VORN_UNITY_ALONE
  audio-assets/tests/flac_test.cpp
  audio-control/src/rhodes.cpp
  audio-render/tests/click/loop_click_test.cpp
  audio-render/tests/parallel_tracks_test.cpp
  base/tests/no_follow_test.cpp
  bench/assistant_bench.cpp
  bench/audio_tracks_bench.cpp
  bench/capture_driver_bench.cpp
  bench/chain_builder_bench.cpp
  bench/chain_piano_bench.cpp
  bench/convolver_bench.cpp
  bench/engine_bench.cpp
  bench/engine_clocks_bench.cpp
  bench/engine_render_bench.cpp
  bench/export_peers_bench.cpp
  bench/host_library_tick_bench.cpp
  bench/looper_bench.cpp
  bench/looper_edit_bench.cpp
  bench/modal_voice_bench.cpp
  bench/modfx_bench.cpp
  bench/native_session_tick_bench.cpp
  bench/organ_bench.cpp
  bench/output_device_bench.cpp
  bench/output_worker_bench.cpp
  bench/percussion_bench.cpp
  bench/rack_host_bench.cpp
  bench/renderer_builtins_bench.cpp
  bench/renderer_parallel_bench.cpp
  bench/rhodes_bench.cpp
  bench/session_status_bench.cpp
  bench/space_bench.cpp
  bench/track_workers_bench.cpp
  bench/wav_bench.cpp
  core/src/drum_machine/record.cpp
  core/src/drum_machine/view.cpp
  core/src/looper/commit.cpp
  core/src/looper/dispatch.cpp
  core/src/looper/edit/paste.cpp
  core/src/looper/mute.cpp
  core/src/looper/steps.cpp
  core/src/skills/editing.cpp
  core/src/skills/save.cpp
  core/tests/held_notes/held_notes_test.cpp
  core/tests/looper/cycle_test.cpp
  core/tests/midi_input/packet_test.cpp
  core/tests/note_bus/note_bus_test.cpp
  core/tests/skill_editing_test.cpp
  core/tests/store/store_test.cpp
  desktop/src/export/export.cpp
  desktop/src/export/render.cpp
  desktop/src/export/stems.cpp
  desktop/src/library_files/library_files.cpp
  desktop/src/outputs/chooser.cpp
  desktop/src/routes/routes.cpp
  desktop/src/song_file/midi.cpp
  desktop/src/song_file/song_file.cpp
  desktop/src/songs/songs.cpp
  desktop/src/waiters/waiters.cpp
  desktop/tests/panels/panels_test.cpp
  dsp/blocks/tests/compressor_test.cpp
  dsp/chain/tests/chain_block_chorus_test.cpp
  dsp/chain/tests/chain_block_delay_test.cpp
  dsp/chain/tests/chain_block_eq_test.cpp
  dsp/chain/tests/chain_block_motion_test.cpp
  dsp/chain/tests/chain_block_noise_test.cpp
  dsp/chain/tests/chain_block_phaser_test.cpp
  dsp/chain/tests/chain_block_plate_test.cpp
  dsp/chain/tests/chain_block_reverb_exact_test.cpp
  dsp/chain/tests/chain_block_reverb_test.cpp
  dsp/chain/tests/chain_block_saturation_block_test.cpp
  dsp/chain/tests/chain_block_saturation_test.cpp
  dsp/chain/tests/chain_block_spring_test.cpp
  dsp/chain/tests/chain_block_string_resonance_test.cpp
  dsp/chain/tests/chain_block_tremolo_test.cpp
  dsp/chain/tests/chain_key_test.cpp
  dsp/chain/tests/chain_prepare_test.cpp
  dsp/chain/tests/chain_sends_test.cpp
  dsp/engine/src/engine_prepare.cpp
  dsp/engine/tests/engine_admission_test.cpp
  dsp/engine/tests/engine_voices_test.cpp
  dsp/engine/tests/family_test.cpp
  dsp/mixer/tests/mixer_core_test.cpp
  dsp/mixer/tests/mixer_head_block_test.cpp
  dsp/mixer/tests/mixer_hostile_test.cpp
  dsp/voices/src/modal/render.cpp
  dsp/voices/src/resonator_piano/voice.cpp
  dsp/voices/src/rhodes/rhodes.cpp
  dsp/voices/tests/modal/modal_voice_ice_test.cpp
  dsp/voices/tests/partials/partials_test.cpp
  dsp/voices/tests/piano/piano_test.cpp
  dsp/voices/tests/resonator_piano/resonator_voice_test.cpp
  dsp/voices/tests/rhodes/rhodes_test.cpp
  dsp/voices/tests/synth/synth_test.cpp
  instrument-lab/src/capture/fit/rounds.cpp
  instrument-lab/src/capture/room/transition.cpp
  instrument-lab/tests/capture/fit/library_test.cpp
  instrument-lab/tests/render_long_phrase_test.cpp
  instrument/src/chain/catalog.cpp
  instrument/src/chain/character.cpp
  instrument/tests/sampled_test.cpp
  instrument/tests/strings_test.cpp
  mcp/src/tone/profile.cpp
  mcp/src/tools/render/compare.cpp
  mcp/src/tools/render/compare_tone.cpp
  mcp/src/worker/parent.cpp
  mcp/tests/compare_test.cpp
  mcp/tests/library/store_test.cpp
  mcp/tests/rpc_test.cpp
  mcp/tests/schema_oracle_test.cpp
  mcp/tests/schema_test.cpp
  mcp/tests/tone/feel_test.cpp
  mcp/tests/tone_job_test.cpp
  mcp/tests/tools/instruments_test.cpp
  native-audio/src/control/chords_host.cpp
  native-audio/src/control/click_host.cpp
  native-audio/src/control/loop_host/load.cpp
  native-audio/tests/audio_input/clips_test.cpp
  native-audio/tests/audio_input/recorder_test.cpp
  native-audio/tests/audio_input/take_writer_test.cpp
  native-audio/tests/control/collect_test.cpp
  native-audio/tests/control/custom_voices_test.cpp
  native-audio/tests/control/host_test.cpp
  native-audio/tests/control/instrument_host_test.cpp
  native-audio/tests/control/library_host_test.cpp
  native-audio/tests/control/loop_load_test.cpp
  native-audio/tests/control/loop_note_action_test.cpp
  native-audio/tests/control/midi_host_test.cpp
  native-audio/tests/control/rack_host/chains_test.cpp
  native-audio/tests/control/scheduled_test.cpp
  native-audio/tests/control/song_mix_host_test.cpp
  native-audio/tests/control/sound_host_test.cpp
  native-audio/tests/control/tick_test.cpp
  native-audio/tests/device/native_test.cpp
  native-audio/tests/device/output_worker_test.cpp
  native-audio/tests/device/renderer_owner_test.cpp
  native-window/src/persistence/worker.cpp
  native-window/src/session/song_engine.cpp
  platform/src/audio/virtual_backend.cpp
  platform/tests/audio_input/alsa_input_test.cpp
  platform/tests/shell/invocation_test.cpp
  sound-core/tests/fields_test.cpp
  vorn-file/tests/kinds/character_test.cpp
  vorn-file/tests/kinds/song_test.cpp
  vorn-file/tests/open_test.cpp
)

# vorn_unity_groups(<target> <size> <files>...): <files> are all the files
# the target's groups are drawn from; the target may build a subset of them.
function(vorn_unity_groups target size)
  set(files ${ARGN})
  list(SORT files)
  set(index 0)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
    # A file that compiles alone leaves its place empty, so the groups after
    # it keep their company.
    if(NOT relative IN_LIST VORN_UNITY_ALONE)
      math(EXPR group "${index} / ${size}")
      set_source_files_properties(${file} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP "${target}_${group}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# vorn_unity_tests(<target> <files>...): <files> are all the component's test
# files; the target may build a subset of them.
function(vorn_unity_tests target)
  vorn_unity_groups(${target} ${VORN_UNITY_GROUP_SIZE} ${ARGN})
  if(VORN_SANITIZE)
    # A test's own code is set-up and checks; the libraries under test keep
    # -O1. At -Og a sanitized test unit compiles in about two thirds of the
    # time, and the checks still run on every line.
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# vorn_unity_sanitized(<target> <files>...): a library's or the benchmark's files,
# grouped only in a sanitized build.
function(vorn_unity_sanitized target)
  if(VORN_SANITIZE)
    set(size ${VORN_UNITY_LIBRARY_GROUP_SIZE})
    if(target IN_LIST VORN_UNITY_HEAVY_TARGETS)
      set(size ${VORN_UNITY_GROUP_SIZE})
    endif()
    vorn_unity_groups(${target} ${size} ${ARGN})
  endif()
endfunction()
