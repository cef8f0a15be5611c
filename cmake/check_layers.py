#!/usr/bin/env python3
"""Refuses an include that crosses the layering.

Reads the components and their declared dependencies (one "folder=dep,dep"
line each, or "folder:target=dep,dep" for a component with its own target
name, as cmake/vorn.cmake records them), then checks every quoted include
in each component's src/, tests/ and fuzz/ against what the component may see:
itself and what it links, transitively; tests and fuzz targets also see
test-support, but its helpers for one layer of the sound engine only where
that layer is seen, and those helpers see only their layer. bench/ and the
rest of test-support/ may include anything.

A few headers are confined to the components that own what they hold: no
file of another component (its src/, tests/, fuzz/ or tools/) reaches one,
directly or through the headers it includes.

The desktop and its protocol never include what lies below native-window's
views, nor name its namespaces in their code.

A few components may link no more than a fixed set of targets, so they stay
portable: the DSP's building blocks get threads and wake-ups from their owner.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


NAMES = {}

# test-support's folders of helpers for one layer, and the layer each needs.
LEVELS = {'test-support/src/voices': 'dsp/voices', 'test-support/src/engine': 'dsp/engine',
          'test-support/src/host': 'native-audio'}


# A confined header and the components whose files may reach it.
CONFINED = {'dsp/engine/src/engine.h': ('dsp/engine', 'audio-render', 'instrument-lab'),
            # The GTK shell is the desktop program's alone (its main.cpp, outside
            # every component): no library, test or tool server reaches it.
            'platform/gtk/src/gtk_shell.h': ('platform/gtk',),
            # What the shell's own files share.
            'platform/gtk/src/shell_state.h': ('platform/gtk',)}

# A component and every target it may link.
LINKS_AT_MOST = {'dsp/blocks': ('vorn_base',),
                 # The MP3 add-on is loaded into the desktop at run time: it
                 # carries LAME and nothing of ours.
                 'mp3': ('LAME::mp3lame',)}

# Targets no component links: they are loaded at run time.
LOADED_ONLY = ('vorn_mp3',)


def level_of(path):
    for folder, layer in LEVELS.items():
        if path.startswith(folder + '/'):
            return layer
    return None


def load(map_file):
    components = {}
    with open(map_file) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            folder, _, deps = line.partition('=')
            folder, _, name = folder.partition(':')
            if name:
                NAMES[folder] = name
            components[folder] = [d for d in deps.split(',') if d]
    return components


def target_name(folder):
    return NAMES.get(folder) or 'vorn_' + re.sub(r'[-/]', '_', folder)


def closure(components):
    by_target = {target_name(f): f for f in components}
    seen = {}

    def visit(folder):
        if folder in seen:
            return seen[folder]
        seen[folder] = {folder}
        for dep in components[folder]:
            if dep in by_target:
                seen[folder] |= visit(by_target[dep])
        return seen[folder]

    for folder in components:
        visit(folder)
    return seen


def owner(path, folders):
    best = None
    for folder in folders:
        if path.startswith(folder + '/') and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check(root, components):
    allowed = closure(components)
    folders = list(components) + ['test-support', 'bench']
    faults = []
    for folder in components:
        for part in ('src', 'tests', 'fuzz'):
            base = os.path.join(root, folder, part)
            may = set(allowed[folder])
            if part != 'src':
                may |= {'test-support'}
            for directory, _, files in os.walk(base):
                for name in sorted(files):
                    if not name.endswith(('.h', '.cpp')):
                        continue
                    path = os.path.join(directory, name)
                    with open(path, encoding='utf-8') as f:
                        text = f.read()
                    for mo in INCLUDE.finditer(text):
                        target = mo.group(1)
                        other = owner(target, folders)
                        level = level_of(target) if other == 'test-support' else None
                        if level is not None and level not in may:
                            line = text.count('\n', 0, mo.start()) + 1
                            faults.append(f'{os.path.relpath(path, root)}:{line}: {folder} may not include '
                                          f'"{target}" (its helpers need {level}, which is not among its dependencies)')
                            continue
                        if other is None or other in may:
                            continue
                        # A nested component's own folder is not its parent's.
                        if owner(os.path.relpath(path, root), folders) != folder:
                            continue
                        line = text.count('\n', 0, mo.start()) + 1
                        faults.append(f'{os.path.relpath(path, root)}:{line}: {folder} may not include '
                                      f'"{target}" ({other} is not among its dependencies)')
    for folder, layer in LEVELS.items():
        if layer not in allowed:
            continue
        may = allowed[layer] | {'test-support'}
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                path = os.path.join(directory, name)
                with open(path, encoding='utf-8') as f:
                    text = f.read()
                for mo in INCLUDE.finditer(text):
                    target = mo.group(1)
                    other = owner(target, folders)
                    level = level_of(target) if other == 'test-support' else None
                    if (other is None or other in may) and (level is None or level in allowed[layer]):
                        continue
                    line = text.count('\n', 0, mo.start()) + 1
                    faults.append(f'{os.path.relpath(path, root)}:{line}: helpers for {layer} may not include "{target}"')
    return faults


def includes_of(root, path, cache):
    if path not in cache:
        try:
            with open(os.path.join(root, path), encoding='utf-8') as f:
                text = f.read()
        except (FileNotFoundError, IsADirectoryError):
            text = ''
        cache[path] = [(mo.group(1), text.count('\n', 0, mo.start()) + 1) for mo in INCLUDE.finditer(text)]
    return cache[path]


def route_to(root, start, target, cache):
    """The chain of includes from `start` to `target`, or None."""
    came_from = {start: None}
    queue = [start]
    while queue:
        path = queue.pop(0)
        for included, line in includes_of(root, path, cache):
            if included in came_from:
                continue
            came_from[included] = (path, line)
            if included == target:
                chain = [included]
                while came_from[chain[-1]] is not None:
                    chain.append(came_from[chain[-1]][0])
                return list(reversed(chain))
            queue.append(included)
    return None


def own_files(root, folder, parts, folders):
    """The component's own sources under `parts`, a nested component's left out."""
    for part in parts:
        for directory, _, files in os.walk(os.path.join(root, folder, part)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                if owner(path, folders) == folder:
                    yield path


def check_confined(root, components):
    faults = []
    cache = {}
    folders = list(components)
    for folder in components:
        for path in own_files(root, folder, ('src', 'tests', 'fuzz', 'tools'), folders):
            for header, owners in CONFINED.items():
                if folder in owners:
                    continue
                chain = route_to(root, path, header, cache)
                if chain is None:
                    continue
                line = next(n for inc, n in includes_of(root, path, cache) if inc == chain[1])
                through = ''.join(f' through "{step}"' for step in chain[1:-1])
                faults.append(f'{path}:{line}: {folder} may not include "{header}"{through} '
                              f'(only {", ".join(owners)} do)')
    return faults


# A component and the folders its files never include, whatever it links:
# the desktop and the page's protocol, their tests and fuzz targets too,
# reach everything below the session through native-window's views alone,
# and the protocol reads the session itself through them too.
# A folder is barred with all it holds; a path names a header alone. A barred
# component's namespace is not named in their code either (`check_names`).
INCLUDES_NEVER = {
    'desktop-protocol': (('src', 'tests', 'fuzz'),
                         ('native-audio', 'audio-render', 'sound-core', 'dsp', 'native-window/src/session')),
    'desktop': (('src', 'tests', 'fuzz'), ('native-audio', 'audio-render', 'sound-core', 'dsp')),
}


def check_never(root, components):
    faults = []
    folders = list(components)
    for folder, (parts, never) in INCLUDES_NEVER.items():
        if folder not in components:
            continue
        for path in own_files(root, folder, parts, folders):
            for included, line in includes_of(root, path, {}):
                for barred in never:
                    if included == barred or included.startswith(barred + '/'):
                        faults.append(f'{path}:{line}: {folder} may never include "{included}" (nothing of {barred})')
    return faults


# What the desktop's and the protocol's own sources compile, followed through
# every header they include, not only what they name: nothing below
# native-window's door. Each room named under a component may compile what
# lies behind the folders given for it, and only through them: the maker
# fits captures with the lab and writes instruments with the instrument
# library (and checks a character compiles before it keeps it), so what those
# compile is theirs, not the desktop's.
COMPILES_NEVER = {
    'desktop-protocol': ((), {}),
    'desktop': ((), {'desktop/src/make': ('instrument-lab/src/capture', 'instrument/src/library',
                                          'instrument/src/chain/character.h')}),
}
COMPILES_BARRED = ('native-audio', 'audio-render', 'sound-core', 'dsp')


def under(path, folders):
    return any(path == f or path.startswith(f + '/') for f in folders)


def check_compiles(root, components):
    faults = []
    cache = {}
    folders = list(components)
    for folder, (parts, rooms) in COMPILES_NEVER.items():
        if folder not in components:
            continue
        for path in own_files(root, folder, ('src',) + parts, folders):
            passes = next((may for room, may in rooms.items() if path.startswith(room + '/')), ())
            came_from = {path: None}
            queue = [path]
            reached = None
            while queue and reached is None:
                at = queue.pop(0)
                for included, _ in includes_of(root, at, cache):
                    if included in came_from or under(included, passes):
                        continue
                    came_from[included] = at
                    if under(included, COMPILES_BARRED):
                        reached = included
                        break
                    queue.append(included)
            if reached is None:
                continue
            chain = [reached]
            while came_from[chain[-1]] is not None:
                chain.append(came_from[chain[-1]])
            chain.reverse()
            line = next(n for inc, n in includes_of(root, path, cache) if inc == chain[1])
            through = ''.join(f' through "{step}"' for step in chain[1:-1])
            barred = next(b for b in COMPILES_BARRED if under(reached, (b,)))
            faults.append(f'{path}:{line}: {folder} compiles "{reached}"{through} (nothing of {barred})')
    return faults


# A component and the folders it reaches only through some of their rooms:
# the tool server's sources use the audio host's bounce (its mastering renders
# and post chain go through it) and the automation edits alone, and nothing
# of the renderer directly. Its tests may still compare with the live path.
INCLUDES_ONLY = {
    'mcp': (('src',), {'native-audio': ('native-audio/src/bounce', 'native-audio/src/automation'),
                       'audio-render': ()}),
}


def check_only(root, components):
    faults = []
    folders = list(components)
    for folder, (parts, rooms) in INCLUDES_ONLY.items():
        if folder not in components:
            continue
        for path in own_files(root, folder, parts, folders):
            for included, line in includes_of(root, path, {}):
                for barred, allowed in rooms.items():
                    if not included.startswith(barred + '/'):
                        continue
                    if any(included.startswith(room + '/') for room in allowed):
                        continue
                    through = f'only through {", ".join(allowed)}' if allowed else 'nothing of it'
                    faults.append(f'{path}:{line}: {folder} may not include "{included}" ({barred}: {through})')
    return faults


def code_of(text):
    """`text` with its comments and string and character literals blanked,
    newlines kept, so that what is left is code on the lines it was on."""
    out = list(text)
    n = len(text)

    def blank(start, end):
        for k in range(start, min(end, n)):
            if out[k] != '\n':
                out[k] = ' '

    def word_before(i):
        start = i
        while start > 0 and (text[start - 1].isalnum() or text[start - 1] == '_'):
            start -= 1
        return text[start:i]

    i = 0
    while i < n:
        if text.startswith('//', i):
            end = i
            while end < n and (text[end] != '\n' or text[end - 1] == '\\'):
                end += 1
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
        elif text[i] in '"\'':
            quote, word = text[i], word_before(i)
            if quote == "'" and word[:1].isdigit():  # a digit separator, as in 1'000
                i += 1
                continue
            if quote == '"' and word in ('R', 'u8R', 'uR', 'UR', 'LR'):
                opening = text.find('(', i)
                closing = ')' + text[i + 1:opening] + '"'
                at = text.find(closing, opening) if opening >= 0 else -1
                end = n if at < 0 else at + len(closing)
            else:
                end = i + 1
                while end < n and text[end] != quote and text[end] != '\n':
                    end += 2 if text[end] == '\\' else 1
                end += 1
        else:
            i += 1
            continue
        blank(i, end)
        i = end
    return ''.join(out)


# The namespace of a barred component: its folder's name after "vorn_".
def namespace_of(folder):
    return 'vorn_' + folder.replace('-', '_')


def check_names(root, components):
    """A barred component's namespace, named in code, is as much a fault as
    including its headers: the type came through a header of another layer."""
    faults = []
    folders = list(components)
    for folder, (parts, never) in INCLUDES_NEVER.items():
        if folder not in components:
            continue
        barred = [b for b in never if '/' not in b]
        name = re.compile(r'\b(' + '|'.join(namespace_of(b) for b in barred) + r')\b')
        for path in own_files(root, folder, parts, folders):
            with open(os.path.join(root, path), encoding='utf-8') as f:
                code = code_of(f.read())
            for mo in name.finditer(code):
                line = code.count('\n', 0, mo.start()) + 1
                other = barred[[namespace_of(b) for b in barred].index(mo.group(1))]
                faults.append(f'{path}:{line}: {folder} may never name {mo.group(1)} (nothing of {other}; '
                              f'native-window\'s views name what it reads)')
    return faults


# A component's rooms (the folders of its src/), top first: a room's sources
# include their own room and rooms below it, never one above. In native-audio
# the control room's host is on top of what it drives; a lower room reaches it
# only through an interface of its own that the host implements (the device
# session's `SessionHost`, the library's `Host`), and the renderer takes the
# audio tracks' rings through one header of audio_input. A new room is placed
# here before its first file builds.
ROOMS = {
    'native-audio': ('bounce', 'control', 'device', 'render', 'capture', 'audio_send', 'lifecycle', 'drum_sample',
                     'saved_instrument', 'library', 'instrument_choice', 'audio_input', 'automation', 'thread_class'),
}


def room_of(path, src):
    """The room of a path under `src` (its first folder there), or None."""
    if not path.startswith(src + '/'):
        return None
    rest = path[len(src) + 1:]
    return rest.split('/', 1)[0] if '/' in rest else None


def check_rooms(root, components):
    faults = []
    folders = list(components)
    for folder, order in ROOMS.items():
        if folder not in components:
            continue
        src = folder + '/src'
        rank = {room: i for i, room in enumerate(order)}
        for path in own_files(root, folder, ('src',), folders):
            room = room_of(path, src)
            if room is None:
                continue
            if room not in rank:
                faults.append(f'{path}: {folder} has no place for the room "{room}" in its order of rooms')
                continue
            for included, line in includes_of(root, path, {}):
                other = room_of(included, src)
                if other is None or other == room:
                    continue
                if other not in rank:
                    faults.append(f'{path}:{line}: "{included}" is in no room of {folder}\'s order')
                elif rank[other] < rank[room]:
                    faults.append(f'{path}:{line}: {folder}\'s {room} may not include "{included}" '
                                  f'({other} is above {room})')
    return faults


# A component and targets it may never link, directly or through another.
LINKS_NEVER = {'mcp': ('vorn_platform_gtk',), 'desktop': ('vorn_platform_gtk',)}


def check_links(components):
    faults = []
    by_target = {target_name(f): f for f in components}
    for folder, never in LINKS_NEVER.items():
        if folder not in components:
            continue
        seen, queue = set(), list(components[folder])
        while queue:
            dep = queue.pop()
            if dep in seen:
                continue
            seen.add(dep)
            if dep in never:
                faults.append(f'{folder} may not link {dep}')
            if dep in by_target:
                queue.extend(components[by_target[dep]])
    for folder, deps in components.items():
        for dep in deps:
            if dep in LOADED_ONLY:
                faults.append(f'{folder} may not link {dep} (it is loaded at run time, linked by nothing)')
    for folder, may in LINKS_AT_MOST.items():
        for dep in components.get(folder, []):
            if dep not in may:
                faults.append(f'{folder} may not link {dep} (only {", ".join(may)})')
    return faults


def main():
    root, map_file = sys.argv[1], sys.argv[2]
    stamp = sys.argv[3] if len(sys.argv) > 3 else None
    components = load(map_file)
    faults = (check(root, components) + check_confined(root, components) + check_never(root, components)
              + check_compiles(root, components) + check_only(root, components) + check_names(root, components) + check_rooms(root, components) + check_links(components))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        return 1
    if stamp:
        with open(stamp, 'w') as f:
            f.write('ok\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
