#!/usr/bin/env python3
"""The layering check accepts includes down the layers and refuses one up."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(root, layers):
    map_file = os.path.join(root, 'layers.txt')
    with open(map_file, 'w') as f:
        f.write(layers)
    return subprocess.run([sys.executable, os.path.join(HERE, 'check_layers.py'), root, map_file],
                          capture_output=True, text=True)


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'w') as f:
        f.write(text)


with tempfile.TemporaryDirectory() as root:
    layers = 'base=\ndsp/blocks=vorn_base\ndsp/voices=vorn_dsp_blocks\nlab=vorn_base,vorn_dsp_voices\n'
    write(root, 'base/src/a.h', '#pragma once\n')
    write(root, 'dsp/blocks/src/b.h', '#include "base/src/a.h"\n')
    write(root, 'dsp/voices/src/c.h', '#include "dsp/blocks/src/b.h"\n#include "base/src/a.h"\n')
    write(root, 'dsp/voices/tests/c_test.cpp', '#include "test-support/src/alloc_guard.h"\n')
    write(root, 'lab/src/d.h', '#include "dsp/voices/src/c.h"\n')  # its second dependency
    down = run(root, layers)
    assert down.returncode == 0, down.stderr
    write(root, 'dsp/blocks/src/b.h', '#include "dsp/voices/src/c.h"\n')
    up = run(root, layers)
    assert up.returncode == 1, up.stderr
    assert 'dsp/blocks/src/b.h:1: dsp/blocks may not include "dsp/voices/src/c.h"' in up.stderr, up.stderr
    # The building blocks link base alone.
    write(root, 'dsp/blocks/src/b.h', '#include "base/src/a.h"\n')
    linked = run(root, layers.replace('dsp/blocks=vorn_base', 'dsp/blocks=vorn_base,vorn_platform'))
    assert linked.returncode == 1, linked.stderr
    assert 'dsp/blocks may not link vorn_platform (only vorn_base)' in linked.stderr, linked.stderr
    # The MP3 add-on links LAME alone, and nothing links the add-on.
    with_mp3 = layers + 'mp3=LAME::mp3lame\n'
    assert run(root, with_mp3).returncode == 0
    mp3_linked = run(root, with_mp3.replace('mp3=LAME::mp3lame', 'mp3=LAME::mp3lame,vorn_base'))
    assert 'mp3 may not link vorn_base (only LAME::mp3lame)' in mp3_linked.stderr, mp3_linked.stderr
    loaded = run(root, with_mp3.replace('lab=vorn_base', 'lab=vorn_mp3,vorn_base'))
    assert loaded.returncode == 1, loaded.stderr
    assert 'lab may not link vorn_mp3 (it is loaded at run time, linked by nothing)' in loaded.stderr, loaded.stderr

with tempfile.TemporaryDirectory() as root:
    # Helpers for one layer: seen by that layer's tests and above, never below,
    # and including nothing above their layer.
    layers = 'dsp/blocks=\ndsp/voices=vorn_dsp_blocks\ndsp/engine=vorn_dsp_voices\n'
    write(root, 'dsp/voices/src/v.h', '#pragma once\n')
    write(root, 'dsp/engine/src/e.h', '#include "dsp/voices/src/v.h"\n')
    write(root, 'test-support/src/voices/fixtures.h', '#include "dsp/voices/src/v.h"\n')
    write(root, 'test-support/src/engine/fixtures.h', '#include "dsp/engine/src/e.h"\n'
          '#include "test-support/src/voices/fixtures.h"\n')
    write(root, 'dsp/voices/tests/v_test.cpp', '#include "test-support/src/voices/fixtures.h"\n')
    write(root, 'dsp/engine/tests/e_test.cpp', '#include "test-support/src/engine/fixtures.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'dsp/blocks/tests/b_test.cpp', '#include "test-support/src/voices/fixtures.h"\n')
    write(root, 'test-support/src/voices/fixtures.h', '#include "dsp/engine/src/e.h"\n')
    up = run(root, layers)
    assert up.returncode == 1, up.stderr
    assert 'dsp/blocks/tests/b_test.cpp:1: dsp/blocks may not include "test-support/src/voices/fixtures.h"' in up.stderr, up.stderr
    assert 'test-support/src/voices/fixtures.h:1: helpers for dsp/voices may not include "dsp/engine/src/e.h"' in up.stderr, up.stderr
with tempfile.TemporaryDirectory() as root:
    # The engine's header reaches only its own layer, the renderer and the
    # lab, even through a header of a layer that may see it.
    layers = ('dsp/engine=\ninstrument=vorn_dsp_engine\naudio-render=vorn_instrument,vorn_dsp_engine\n'
              'audio-control=vorn_audio_render\n')
    write(root, 'dsp/engine/src/engine.h', '#pragma once\n')
    write(root, 'dsp/engine/src/family.h', '#pragma once\n')
    write(root, 'instrument/src/compile.h', '#include "dsp/engine/src/family.h"\n')
    write(root, 'audio-render/src/renderer.h', '#include "dsp/engine/src/engine.h"\n')
    write(root, 'audio-render/tests/renderer_test.cpp', '#include "audio-render/src/renderer.h"\n')
    write(root, 'audio-control/src/session.h', '#include "instrument/src/compile.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'instrument/src/play.cpp', '#include "instrument/src/compile.h"\n#include "dsp/engine/src/engine.h"\n')
    write(root, 'audio-control/tests/render_test.cpp', '// the renderer\n#include "audio-render/src/renderer.h"\n')
    write(root, 'instrument/tools/listen.cpp', '#include "audio-render/src/renderer.h"\n')
    confined = run(root, layers)
    assert confined.returncode == 1, confined.stderr
    for fault in ['instrument/src/play.cpp:2: instrument may not include "dsp/engine/src/engine.h" '
                  '(only dsp/engine, audio-render, instrument-lab do)',
                  'audio-control/tests/render_test.cpp:2: audio-control may not include "dsp/engine/src/engine.h" '
                  'through "audio-render/src/renderer.h" (only dsp/engine, audio-render, instrument-lab do)',
                  'instrument/tools/listen.cpp:1: instrument may not include "dsp/engine/src/engine.h" through '
                  '"audio-render/src/renderer.h"']:
        assert fault in confined.stderr, confined.stderr
with tempfile.TemporaryDirectory() as root:
    # The desktop's layers, their tests and fuzz targets too, never include
    # what lies below native-window's views, though they link it.
    layers = ('audio-render=\nnative-window=vorn_audio_render\n'
              'desktop-protocol=vorn_native_window\ndesktop=vorn_desktop_protocol\n')
    write(root, 'audio-render/src/rings/pcm.h', '#pragma once\n')
    write(root, 'native-window/src/session/status.h', '#pragma once\n')
    write(root, 'native-window/src/view/meters.h', '#pragma once\n')
    write(root, 'desktop-protocol/src/health.h', '#include "native-window/src/view/meters.h"\n')
    write(root, 'desktop/src/events.cpp', '#include "native-window/src/session/status.h"\n')
    write(root, 'desktop/tests/events_test.cpp', '#include "native-window/src/view/meters.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'desktop-protocol/src/health.h', '#include "native-window/src/session/status.h"\n')
    write(root, 'desktop-protocol/tests/health_test.cpp', '#include "audio-render/src/rings/pcm.h"\n')
    write(root, 'desktop/src/events.cpp', '#include "audio-render/src/rings/pcm.h"\n')
    write(root, 'desktop/tests/events_test.cpp', '#include "audio-render/src/rings/pcm.h"\n')
    write(root, 'desktop/fuzz/events_fuzz.cpp', '#include "audio-render/src/rings/pcm.h"\n')
    never = run(root, layers)
    assert never.returncode == 1, never.stderr
    for fault in ['desktop-protocol/src/health.h:1: desktop-protocol may never include '
                  '"native-window/src/session/status.h" (nothing of native-window/src/session)',
                  'desktop-protocol/tests/health_test.cpp:1: desktop-protocol may never include '
                  '"audio-render/src/rings/pcm.h" (nothing of audio-render)',
                  'desktop/src/events.cpp:1: desktop may never include "audio-render/src/rings/pcm.h"',
                  'desktop/tests/events_test.cpp:1: desktop may never include "audio-render/src/rings/pcm.h"',
                  'desktop/fuzz/events_fuzz.cpp:1: desktop may never include "audio-render/src/rings/pcm.h"']:
        assert fault in never.stderr, never.stderr
with tempfile.TemporaryDirectory() as root:
    # No room of native-audio is open to the desktop: its views are
    # native-window's, even where they only name the host's plain records.
    layers = 'native-audio=\nnative-window=vorn_native_audio\ndesktop=vorn_native_window\n'
    write(root, 'native-audio/src/control/visuals.h', '#pragma once\n')
    write(root, 'native-audio/src/lifecycle/lifecycle.h', '#pragma once\n')
    write(root, 'native-window/src/view/visuals.h', '#include "native-audio/src/control/visuals.h"\n')
    write(root, 'desktop/tests/events_test.cpp', '#include "native-window/src/view/visuals.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'desktop/src/closing.h', '#include "native-audio/src/lifecycle/lifecycle.h"\n')
    write(root, 'desktop/tests/events_test.cpp', '#include "native-audio/src/control/visuals.h"\n')
    never = run(root, layers)
    assert never.returncode == 1, never.stderr
    for fault in ['desktop/src/closing.h:1: desktop may never include "native-audio/src/lifecycle/lifecycle.h" '
                  '(nothing of native-audio)',
                  'desktop/tests/events_test.cpp:1: desktop may never include "native-audio/src/control/visuals.h" '
                  '(nothing of native-audio)']:
        assert fault in never.stderr, never.stderr
with tempfile.TemporaryDirectory() as root:
    # native-audio's rooms include only their own and the rooms below; its
    # tests may reach any room.
    layers = 'native-audio=\n'
    write(root, 'native-audio/src/library/host.h', '#pragma once\n')
    write(root, 'native-audio/src/library/library.cpp', '#include "native-audio/src/library/host.h"\n')
    write(root, 'native-audio/src/control/host.h', '#include "native-audio/src/library/host.h"\n')
    write(root, 'native-audio/src/control/audio_tracks/input.cpp', '#include "native-audio/src/device/buffers.h"\n')
    write(root, 'native-audio/tests/library/library_test.cpp', '#include "native-audio/src/control/host.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'native-audio/src/library/library.cpp', '#include "native-audio/src/library/host.h"\n'
          '#include "native-audio/src/control/host.h"\n')
    write(root, 'native-audio/src/sketch/draft.h', '#pragma once\n')
    write(root, 'native-audio/src/audio_input/wav.h', '#include "native-audio/src/sketch/draft.h"\n')
    up = run(root, layers)
    assert up.returncode == 1, up.stderr
    for fault in ['native-audio/src/library/library.cpp:2: native-audio\'s library may not include '
                  '"native-audio/src/control/host.h" (control is above library)',
                  'native-audio/src/sketch/draft.h: native-audio has no place for the room "sketch"',
                  'native-audio/src/audio_input/wav.h:1: "native-audio/src/sketch/draft.h" is in no room']:
        assert fault in up.stderr, up.stderr
    assert 'tests/' not in up.stderr, up.stderr
with tempfile.TemporaryDirectory() as root:
    # A barred folder bars what it holds, not a neighbour whose name begins
    # the same.
    layers = 'native-window=\ndesktop-protocol=vorn_native_window\n'
    write(root, 'native-window/src/session/status.h', '#pragma once\n')
    write(root, 'native-window/src/session_view.h', '#pragma once\n')
    write(root, 'native-window/src/sessions/list.h', '#pragma once\n')
    write(root, 'desktop-protocol/src/health.cpp', '#include "native-window/src/session_view.h"\n'
                                                   '#include "native-window/src/sessions/list.h"\n')
    assert run(root, layers).returncode == 0
    write(root, 'desktop-protocol/src/state.cpp', '#include "native-window/src/session/status.h"\n')
    barred = run(root, layers)
    assert barred.returncode == 1, barred.stderr
    assert ('desktop-protocol/src/state.cpp:1: desktop-protocol may never include '
            '"native-window/src/session/status.h"') in barred.stderr, barred.stderr
    assert 'health.cpp' not in barred.stderr, barred.stderr
with tempfile.TemporaryDirectory() as root:
    # Nor do they name what lies below: a host's type that reaches them through
    # a session header is refused by its namespace, in code; a comment, a
    # string or a page's raw JSON that mentions one is not code.
    layers = ('dsp=\nnative-audio=vorn_dsp\nnative-window=vorn_native_audio\n'
              'desktop-protocol=vorn_native_window\ndesktop=vorn_desktop_protocol\n')
    write(root, 'native-window/src/session/status.h', 'struct Status { vorn_native_audio::control::Snapshot host; };\n')
    write(root, 'desktop/src/state.cpp', '// Reads the vorn_native_audio::control::Snapshot through the view.\n'
          'const char* word = "vorn_dsp::rhodes";\n'
          "const char quote = '\"'; int frames = 48'000;\n"
          'auto page = R"json({"id": "vorn_sound_core::x"})json";\n'
          '/* vorn_audio_render::\n   ring */ vorn_dsp_blocks_tests();\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'desktop/src/state.cpp', 'int frames = 48\'000; vorn_native_audio::control::Snapshot host;\n')
    write(root, 'desktop/tests/state_test.cpp', 'auto page = R"({"a": "b"})"; namespace na = vorn_native_audio;\n')
    write(root, 'desktop/fuzz/state_fuzz.cpp', '/* a comment */ vorn_dsp::piano::Key key;\n')
    write(root, 'desktop-protocol/src/music.h', '// ok\nconst char* s = "\\""; vorn_sound_core::Controls c;\n')
    named = run(root, layers)
    assert named.returncode == 1, named.stderr
    for fault in ['desktop/src/state.cpp:1: desktop may never name vorn_native_audio (nothing of native-audio',
                  'desktop/tests/state_test.cpp:1: desktop may never name vorn_native_audio',
                  'desktop/fuzz/state_fuzz.cpp:1: desktop may never name vorn_dsp (nothing of dsp',
                  'desktop-protocol/src/music.h:2: desktop-protocol may never name vorn_sound_core']:
        assert fault in named.stderr, named.stderr
    assert named.stderr.count('\n') == 4, named.stderr
with tempfile.TemporaryDirectory() as root:
    # The tool server's sources reach the audio host through the bounce and
    # the automation edits only, and the renderer not at all; its tests may
    # compare with the live host.
    layers = ('audio-render=\nnative-audio=vorn_audio_render\nmcp=vorn_native_audio\n')
    write(root, 'audio-render/src/mixer/setup.h', '#pragma once\n')
    write(root, 'native-audio/src/control/host.h', '#include "audio-render/src/mixer/setup.h"\n')
    write(root, 'native-audio/src/bounce/bounce.h', '#include "native-audio/src/control/host.h"\n')
    write(root, 'native-audio/src/automation/edit.h', '#pragma once\n')
    write(root, 'mcp/src/render.cpp', '#include "native-audio/src/bounce/bounce.h"\n'
          '#include "native-audio/src/automation/edit.h"\n')
    write(root, 'mcp/tests/live_test.cpp', '#include "native-audio/src/control/host.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'mcp/src/render.cpp', '#include "native-audio/src/bounce/bounce.h"\n'
          '#include "native-audio/src/control/host.h"\n#include "audio-render/src/mixer/setup.h"\n')
    reached = run(root, layers)
    assert reached.returncode == 1, reached.stderr
    assert ('mcp/src/render.cpp:2: mcp may not include "native-audio/src/control/host.h" (native-audio: only '
            'through native-audio/src/bounce, native-audio/src/automation)') in reached.stderr, reached.stderr
    assert ('mcp/src/render.cpp:3: mcp may not include "audio-render/src/mixer/setup.h" (audio-render: '
            'nothing of it)') in reached.stderr, reached.stderr
    assert reached.stderr.count('\n') == 2, reached.stderr
with tempfile.TemporaryDirectory() as root:
    # What the desktop's and the protocol's sources compile, through every
    # header they include: nothing below native-window, whatever the header
    # that brings it; the maker's room may compile what the lab's capture
    # fit compiles, through it alone. Tests may reach further.
    layers = ('audio-render=\nnative-audio=vorn_audio_render\ninstrument-lab=vorn_audio_render\n'
              'native-window=vorn_native_audio\ndesktop-protocol=vorn_native_window\n'
              'desktop=vorn_desktop_protocol,vorn_instrument_lab\n')
    write(root, 'audio-render/src/commands/packet.h', '#pragma once\n')
    write(root, 'native-audio/src/control/tempo.h', '#include "audio-render/src/commands/packet.h"\n')
    write(root, 'instrument-lab/src/capture/fit.h', '#include "audio-render/src/commands/packet.h"\n')
    write(root, 'native-window/src/view/clean.h', '#pragma once\n')
    write(root, 'native-window/src/view/tempo.h', '#include "native-window/src/view/clean.h"\n'
          '#include "native-audio/src/control/tempo.h"\n')
    write(root, 'desktop/src/tempo.cpp', '#include "native-window/src/view/clean.h"\n')
    write(root, 'desktop/src/make/fit.cpp', '#include "instrument-lab/src/capture/fit.h"\n')
    write(root, 'desktop/tests/tempo_test.cpp', '#include "native-window/src/view/tempo.h"\n')
    write(root, 'desktop-protocol/src/music.h', '#include "native-window/src/view/clean.h"\n')
    fine = run(root, layers)
    assert fine.returncode == 0, fine.stderr
    write(root, 'desktop/src/tempo.cpp', '#include "native-window/src/view/clean.h"\n'
          '#include "native-window/src/view/tempo.h"\n')
    write(root, 'desktop/src/make/fit.cpp', '#include "instrument-lab/src/capture/fit.h"\n'
          '#include "native-window/src/view/tempo.h"\n')
    write(root, 'desktop/src/export.cpp', '#include "instrument-lab/src/capture/fit.h"\n')
    write(root, 'desktop-protocol/src/music.h', '#include "native-window/src/view/tempo.h"\n')
    compiled = run(root, layers)
    assert compiled.returncode == 1, compiled.stderr
    for fault in ['desktop/src/tempo.cpp:2: desktop compiles "native-audio/src/control/tempo.h" through '
                  '"native-window/src/view/tempo.h" (nothing of native-audio)',
                  'desktop/src/make/fit.cpp:2: desktop compiles "native-audio/src/control/tempo.h" through '
                  '"native-window/src/view/tempo.h"',
                  'desktop/src/export.cpp:1: desktop compiles "audio-render/src/commands/packet.h" through '
                  '"instrument-lab/src/capture/fit.h"',
                  'desktop-protocol/src/music.h:1: desktop-protocol compiles "native-audio/src/control/tempo.h" '
                  'through "native-window/src/view/tempo.h"']:
        assert fault in compiled.stderr, compiled.stderr
    assert compiled.stderr.count('\n') == 4, compiled.stderr
print('10 passed, 0 failed')
