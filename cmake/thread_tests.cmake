# The test files whose cases exercise threads: threads of their own, a worker
# pool, or code that runs beside another thread (the renderer's audio thread
# and helpers, the convolver's tail worker, the tool server's executor). Every
# test build runs them with the rest; the ThreadSanitizer build compiles and
# runs only these (VORN_TEST_SET=threads), since a race needs two threads: the
# single-threaded cases, the long bit-for-bit renders among them, run once, in
# the ASan+UBSan build. A file that exercises threads belongs here; one listed
# that no longer exists stops the configure.
set(VORN_THREAD_TESTS
  base/tests/base_test.cpp
  base/tests/file_lock_test.cpp
  base/tests/seqlock_test.cpp
  base/tests/unicode_test.cpp
  core/tests/agent_socket_test.cpp
  desktop/tests/agent_song/endpoint_test.cpp
  desktop/tests/agent_song/frame_test.cpp
  platform/tests/process_test.cpp
  desktop/tests/songs/songs_test.cpp
  desktop/tests/export/race_test.cpp
  desktop/tests/export/video_test.cpp
  desktop/tests/song_file/race_test.cpp
  desktop/tests/export/progress_test.cpp
  desktop/tests/video_out/video_out_test.cpp
  desktop/tests/make/maker_test.cpp
  desktop/tests/threads_test.cpp
  desktop/tests/qa/race_test.cpp
  desktop/tests/assistant/claude_app_test.cpp
  desktop/tests/assistant/claude_code_test.cpp
  desktop/tests/skills/skills_test.cpp
  desktop/tests/instrument_file/trash_test.cpp
  desktop/tests/instrument_file/deletion_test.cpp
  desktop/tests/library_files/chains_test.cpp
  desktop/tests/library_files/save_instrument_test.cpp
  desktop/tests/library_files/kits_test.cpp
  desktop/tests/library_files/exchange_test.cpp
  desktop/tests/settings/settings_test.cpp
  desktop/tests/settings/concurrency_test.cpp
  desktop/tests/played_time_test.cpp
  native-audio/tests/control/drum_samples_test.cpp
  native-audio/tests/control/suite_watcher_test.cpp
  native-audio/tests/saved_instrument/install_test.cpp
  desktop/tests/update/install_test.cpp
  # The page polls a session whose stream thread reads a lagging clock.
  desktop/tests/delivery/state_test.cpp
  native-audio/tests/audio_input/clips_test.cpp
  native-audio/tests/audio_input/virtual_input_test.cpp
  native-audio/tests/bounce/bounce_threads_test.cpp
  native-audio/tests/bounce/encode/pipelined_test.cpp
  native-audio/tests/bounce/publish_test.cpp
  native-audio/tests/control/audio_tracks/completion_test.cpp
  native-audio/tests/control/audio_tracks/devices_test.cpp
  native-audio/tests/control/audio_tracks/hosting_test.cpp
  native-audio/tests/control/audio_tracks/input_test.cpp
  native-audio/tests/control/audio_tracks/loading_test.cpp
  native-audio/tests/control/audio_tracks/recovery_test.cpp
  native-audio/tests/control/audio_tracks/tick_test.cpp
  native-audio/tests/device/native_test.cpp
  native-audio/tests/device/output_worker_test.cpp
  native-audio/tests/device/session_test.cpp
  mcp/tests/live_offline_test.cpp
  native-audio/tests/audio_input/recorder_test.cpp
  native-window/tests/persistence/persistence_test.cpp
  native-window/tests/persistence/threads_test.cpp
  native-window/tests/persistence/host_records_test.cpp
  native-window/tests/session/records_test.cpp
  native-window/tests/session/worker_test.cpp
  native-window/tests/session/ending_test.cpp
  native-window/tests/session/link_recording_test.cpp
  native-window/tests/persistence/worker_test.cpp
  native-window/tests/link/link_test.cpp
  native-window/tests/link/link_library_test.cpp
  native-window/tests/link/audio_test.cpp
  native-window/tests/midi/midi_threads_test.cpp
  native-window/tests/midi/qa_sources_test.cpp
  platform/tests/audio/alsa_backend_test.cpp
  platform/tests/audio_input/alsa_input_test.cpp
  platform/tests/audio/virtual_backend_test.cpp
  platform/tests/midi/bus_test.cpp
  platform/tests/midi/alsa_sequencer_test.cpp
  native-audio/tests/lifecycle/lifecycle_test.cpp
  native-audio/tests/audio_send/tap_threads_test.cpp
  native-audio/tests/render/device_renderer_test.cpp
  platform/tests/cadence_test.cpp
  platform/tests/channel_test.cpp
  platform/tests/scheduling_test.cpp
  platform/tests/semaphore_test.cpp
  platform/tests/thread_kit_test.cpp
  platform/tests/tasks/runtime_test.cpp
  core/tests/operation/task_test.cpp
  core/tests/skill_runs_test.cpp
  dsp/blocks/tests/convolver_test.cpp
  dsp/blocks/tests/waveshaper_test.cpp
  dsp/voices/tests/modal/wave_bank_test.cpp
  dsp/engine/tests/engine_paths_test.cpp
  dsp/engine/tests/engine_render_test.cpp
  dsp/engine/tests/engine_voices_test.cpp
  dsp/mixer/tests/mixer_block_test.cpp
  dsp/mixer/tests/mixer_head_block_test.cpp
  dsp/mixer/tests/mixer_hostile_test.cpp
  instrument/tests/library/write_test.cpp
  instrument/tests/rack/document_test.cpp
  instrument/tests/piano_tables_test.cpp
  # Every render prepares the mixer beside the engine and plays on the audio
  # thread: the renderer's and the control side's tests are all here, the
  # lab's renders only where they add a path (its helpers, its analysis beside
  # the render, its writers).
  audio-render/tests/click/click_test.cpp
  audio-render/tests/click/loop_click_test.cpp
  audio-render/tests/custom/plans_test.cpp
  audio-render/tests/input/input_test.cpp
  audio-render/tests/live/plans_test.cpp
  audio-render/tests/mixer/setup_test.cpp
  audio-render/tests/output/flush_test.cpp
  audio-render/tests/output/guard_block_test.cpp
  audio-render/tests/output/organ_test.cpp
  audio-render/tests/output/output_test.cpp
  audio-render/tests/output/parallel_output_test.cpp
  audio-render/tests/parallel_tracks_test.cpp
  audio-render/tests/piano_slots/piano_slots_test.cpp
  audio-render/tests/play/builtins_test.cpp
  audio-render/tests/play/live_commands_test.cpp
  audio-render/tests/play/play_test.cpp
  audio-render/tests/port/port_test.cpp
  audio-render/tests/renderer/commands_test.cpp
  audio-render/tests/rings/command_ring_test.cpp
  audio-render/tests/rings/ring_test.cpp
  audio-render/tests/track_workers/track_workers_test.cpp
  audio-control/tests/live_playing_test.cpp
  audio-control/tests/render_test.cpp
  audio-control/tests/rhodes_test.cpp
  audio-control/tests/session_test.cpp
  audio-control/tests/voice_test.cpp
  native-audio/tests/control/threads_test.cpp
  native-audio/tests/control/loop_snapshot_threads_test.cpp
  native-audio/tests/control/rack_host/rebuild_threads_test.cpp
  native-audio/tests/control/piano_host_test.cpp
  native-audio/tests/library/library_test.cpp
  native-audio/tests/library/status_test.cpp
  native-audio/tests/library/watcher_test.cpp
  instrument-lab/tests/render_phrase_test.cpp
  instrument-lab/tests/render_song_test.cpp
  instrument-lab/tests/capture/fit/library_test.cpp
  mcp/tests/server_test.cpp
  # An app thread answers the live song tools.
  mcp/tests/tools/live_tools_test.cpp
  mcp/tests/mastering/export_test.cpp
  mcp/tests/mastering/render_test.cpp
  mcp/tests/sequence/copy_test.cpp
  mcp/tests/worker_child_test.cpp
  mcp/tests/worker_parent_test.cpp
  mcp/tests/render_test.cpp
  mcp/tests/scratch_test.cpp
  mcp/tests/tone_job_test.cpp
  # The compare and analyze jobs render on the lab's helpers in process.
  mcp/tests/analyze_job_test.cpp
  mcp/tests/yardstick/yardstick_test.cpp
  # The reply waiters, the save and the output chooser wait on the task
  # runtime's blocking threads; the panel table is shared with the main thread.
  # The routes, the panel windows' events and the command table's bound rows
  # run on a real session thread beside the runtime's pool; a close runs its
  # waits there too, beside page calls on the pool and the dialog's answers on
  # a thread of their own; the page's commands run beside the ticking session.
  desktop/tests/closing/close_race_test.cpp
  desktop/tests/closing/closing_test.cpp
  desktop/tests/command_test.cpp
  desktop/tests/main/table_test.cpp
  desktop/tests/outputs/chooser_test.cpp
  desktop/tests/panels/panels_test.cpp
  desktop/tests/panels/window_test.cpp
  desktop/tests/routes/routes_test.cpp
  desktop/tests/waiters/waiters_test.cpp
  test-support/tests/fork_join_test.cpp)

foreach(file IN LISTS VORN_THREAD_TESTS)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${file})
    message(FATAL_ERROR "cmake/thread_tests.cmake lists ${file}, which does not exist")
  endif()
endforeach()

# vorn_thread_tests_only(<list variable>)
# Keeps, of the test files in the variable, those listed above.
function(vorn_thread_tests_only files)
  set(kept "")
  foreach(file IN LISTS ${files})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
    if(relative IN_LIST VORN_THREAD_TESTS)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${files} ${kept} PARENT_SCOPE)
endfunction()
