#!/usr/bin/env python3
"""Writes hand-built ZIP archives that break one rule each (or two, to show the
order of the checks) into the folder given. Every field can be set apart in
the local header and the directory record, so lying archives are easy."""
import struct
import sys
import zlib
from pathlib import Path

MIME = b'application/vnd.vorn.song'


def entry(name, data=b'', **fields):
    if isinstance(name, str):
        name = name.encode()
    e = dict(name=name, data=data, crc=zlib.crc32(data), size=len(data), made_by=0x0314, needed=20,
             flags=0x0800, method=0, attrs=0x81A40000, extra=b'', comment=b'')
    e.update(fields)
    for key in ('crc', 'size', 'needed', 'flags', 'method', 'extra', 'name'):
        e.setdefault('l' + key, e[key])
    e.setdefault('usize', e['size'])
    e.setdefault('lusize', e['lsize'])
    return e


def local(e):
    return struct.pack('<IHHHHHIIIHH', 0x04034B50, e['lneeded'], e['lflags'], e['lmethod'], 0, 0x21, e['lcrc'],
                       e['lsize'], e['lusize'], len(e['lname']), len(e['lextra'])) + e['lname'] + e['lextra']


def central(e, offset):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, e['made_by'], e['needed'], e['flags'], e['method'], 0, 0x21,
                       e['crc'], e['size'], e['usize'], len(e['name']), len(e['extra']), len(e['comment']), 0, 0,
                       e['attrs'], e.get('offset', offset)) + e['name'] + e['extra'] + e['comment']


def build(entries, comment=b'', count=None, disks=(0, 0), here=None, cd_size=None, cd_offset=None,
          before_end=b'', body=None):
    out = b''
    offsets = []
    for e in entries:
        offsets.append(len(out))
        out += local(e) + e.get('body', e['data'])
    if body is not None:
        out = body
    directory = b''.join(central(e, o) for e, o in zip(entries, offsets))
    start = len(out)
    out += directory + before_end
    n = len(entries) if count is None else count
    out += struct.pack('<IHHHHIIH', 0x06054B50, disks[0], disks[1], n if here is None else here, n,
                       len(directory) if cd_size is None else cd_size, start if cd_offset is None else cd_offset,
                       len(comment)) + comment
    return out


def doc(*rest):
    return [entry('mimetype', MIME)] + list(rest)


def cases():
    c = {}
    c['comment_to_end'] = build(doc(), comment=b'hello')
    c['comment_one_more'] = build(doc(), comment=b'hello') + b'!'
    c['empty'] = build([])
    c['duplicate'] = build(doc(entry('samples/kick.wav', b'a'), entry('samples/Kick.wav', b'b')))
    c['dotdot'] = build(doc(entry('a/../b')))
    c['absolute'] = build(doc(entry('/x')))
    c['drive'] = build(doc(entry('C:x')))
    c['backslash'] = build(doc(entry('samples\\a.wav')))
    c['folder_name'] = build(doc(entry('samples/')))
    c['unix_folder'] = build(doc(entry('samples/a.wav', attrs=0x41ED0010)))
    c['dos_folder'] = build(doc(entry('samples/a.wav', made_by=0x0014, attrs=0x10)))
    c['symlink'] = build(doc(entry('samples/a.wav', b'x', attrs=0xA1FF0000)))
    c['tab'] = build(doc(entry('samples/a\tb.wav')))
    c['not_utf8'] = build([entry(b'\xff\xfe')])
    c['version_45'] = build(doc(entry('song.json', b'{}', needed=45)))
    c['encrypted'] = build(doc(entry('song.json', b'{}', flags=0x0801)))
    c['compressed'] = build(doc(entry('song.json', b'{}', method=8)))
    c['descriptor'] = build(doc(entry('song.json', b'{}', flags=0x0808)))
    c['zip64_size'] = build(doc(entry('song.json', b'{}', size=0xFFFFFFFF, usize=0xFFFFFFFF)))
    c['zip64_extra'] = build(doc(entry('song.json', b'{}', extra=struct.pack('<HHQ', 1, 8, 2))))
    c['damaged_extra'] = build(doc(entry('song.json', b'{}', extra=struct.pack('<HH', 0x5455, 9) + b'ab')))
    c['no_cap'] = build(doc(entry('Song.json', b'{}')))
    c['over_cap'] = build([entry('mimetype', b'x' * 65)])
    c['two_sizes'] = build(doc(entry('song.json', b'{}', usize=3)))
    c['local_size_lies'] = build(doc(entry('song.json', b'{}', lsize=3)))
    c['local_crc_lies'] = build(doc(entry('song.json', b'{}', lcrc=5)))
    c['local_name_lies'] = build(doc(entry('song.json', b'{}', lname=b'kit.json')))
    c['claims_past_directory'] = build(doc(entry('song.json', b'{}', size=1000, lsize=1000)))
    c['mimetype_second'] = build([entry('song.json', b'{}'), entry('mimetype', MIME)])
    # The directory lists mimetype first, but another entry lies first in the file.
    song = entry('song.json', b'{}')
    mime = entry('mimetype', MIME)
    body = local(song) + song['data'] + local(mime) + mime['data']
    mime['offset'] = len(local(song)) + 2
    song['offset'] = 0
    c['mimetype_not_first_in_file'] = build([mime, song], body=body)
    # Two records that point into one stretch of bytes: the second lies inside the first's content.
    inner = entry('samples/b.wav', b'b' * 10)
    outer_data = local(inner) + inner['data']
    outer = entry('samples/a.wav', outer_data)
    m = entry('mimetype', MIME)
    inner['offset'] = len(local(m)) + len(m['data']) + len(local(outer))
    c['overlap'] = build([m, outer, inner])
    # An overlap bomb: each entry's content runs over every later header to the
    # end, so a little data is counted many times.
    m = entry('mimetype', MIME)
    tail = b'z' * 1000
    chain = []
    for i in reversed(range(40)):
        e = entry('samples/%d.wav' % i, tail)
        chain.insert(0, e)
        tail = local(e) + tail
    body = local(m) + m['data'] + tail
    at = len(local(m)) + len(m['data'])
    for e in chain:
        e['offset'] = at
        at += len(local(e))
    c['overlap_bomb'] = build([m] + chain, body=body)
    c['too_many'] = build(doc(), count=5000)
    c['disks'] = build(doc(), disks=(1, 0))
    c['here_differs'] = build(doc(), here=0)
    c['count_ffff'] = build(doc(), count=0xFFFF)
    c['directory_elsewhere'] = build(doc(), cd_offset=3)
    c['directory_gap'] = build(doc(), before_end=b'\0\0')
    c['zip64_locator'] = build(doc(), before_end=struct.pack('<IIQI', 0x07064B50, 0, 0, 1))
    c['empty_directory_nonzero'] = build(doc(), count=0)
    c['short'] = b'PK\x05\x06' + b'\0' * 17
    c['no_end'] = b'\0' * 70000
    # Bombs: small files whose directory claims huge entries.
    big = [entry('samples/%d.wav' % i, b'', size=512 << 20, lsize=512 << 20, crc=0) for i in range(7)]
    c['bomb_sizes'] = build(doc(*big))
    many = [entry('audio/%d.wav' % i, b'', size=2 << 20, lsize=2 << 20, crc=0) for i in range(4095)]
    c['bomb_total'] = build(doc(*many))
    # Two faults: compressed and a backslash in the same record; the method comes first.
    c['two_faults'] = build(doc(entry('samples\\a.wav', b'x', method=8)))
    return c


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in cases().items():
        (out / (name + '.zip')).write_bytes(data)


if __name__ == '__main__':
    main()
