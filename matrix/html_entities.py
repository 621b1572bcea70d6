#!/usr/bin/env python3
# Writes matrix/html_entities.inc from the HTML5 list Python carries.
import html.entities as E
h = E.html5
names = sorted({k.rstrip(';') for k in h}, key=lambda s: s.encode())
out = bytearray(); index = {}
prev = ""
for n in names:
    v = h[n + ';']
    legacy = n in h
    assert not legacy or h[n] == v
    if n[0] not in index:
        index[n[0]] = len(out); prev = ""
    shared = 0
    while shared < min(len(prev), len(n)) and prev[shared] == n[shared]: shared += 1
    assert shared < 32 and len(v) in (1, 2)
    out.append(shared | (0x20 if legacy else 0) | (0x40 if len(v) == 2 else 0))
    out += n[shared:].encode()
    for ch in v:
        if ord(ch) < 0x80: out += b'\x01' + ch.encode()
        else: out += ch.encode()
    prev = n
letters = sorted(index, key=lambda s: s.encode())

def lit(b):
    s = ''
    for i, c in enumerate(b):
        s += '\\%03o' % c if (c < 0x20 or c >= 0x7f or c in (0x22, 0x5c, 0x3f)) else chr(c)
    return s
lines = []
chunk = 96
body = lit(out)
# split on whole escapes
parts = []; cur = ''; i = 0
while i < len(body):
    t = body[i:i+4] if body[i] == '\\' else body[i]
    cur += t; i += len(t)
    if len(cur) >= chunk: parts.append(cur); cur = ''
if cur: parts.append(cur)
with open(__file__.replace('.py', '.inc'), 'w') as f:
    f.write('// The named character references of HTML5: 2125 names, 106 of them legacy\n'
            '// ones that also stand without ";" (2231 forms), written by a script from\n'
            '// Python\'s html.entities.html5 (the WHATWG list). In byte order of the names, each entry\n'
            '// is one byte (bits 0-4: how many leading letters it shares with the\n'
            '// entry before, bit 5: legacy, bit 6: two code points), the rest of the\n'
            '// name, then the characters in UTF-8, an ASCII one behind a \\001 byte.\n'
            '// Each first letter starts afresh at its offset in kEntityLetters.\n')
    f.write('constexpr char kEntityText[] =\n')
    for p in parts: f.write('    "%s"\n' % p)
    f.write('    ;\n')
    f.write('constexpr struct {\n  char letter;\n  uint16_t offset;\n} kEntityLetters[] = {\n')
    f.write(''.join('    {\'%s\', %d},\n' % (l, index[l]) for l in letters))
    f.write('};\n')
