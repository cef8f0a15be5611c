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
print('2 passed, 0 failed')
