#!/usr/bin/env python3
# genarch.py DIR SEED: writes DIR/main.o, DIR/lib.a and DIR/args (the command
# line) for one random case of tools/samelink/run.sh.
# A third of the cases are damaged archives; the others are well formed, with
# lines that both the index and the passes pass over (comments, '.' lines, blank
# lines, long lines, odd white space), so that selection and extraction run.
import random, sys, os
d, seed = sys.argv[1], int(sys.argv[2])
r = random.Random(seed)
damaged = r.random() < 0.35
os.makedirs(d, exist_ok=True)
def p(x):
    return r.random() < x if damaged else False
long_name = '_long' + 'x' * r.choice([120, 122, 123, 124, 127, 128, 129, 300])
def filler(n):
    return ''.join(r.choice('0123456789ABCDEF RSDefR.\t') for _ in range(n))
def junk_line():
    n = r.choice([0, 1, 5, 20, 60, 63, 64, 65, 200, 1000, 5000])
    if damaged:
        c = r.choice(['S', 'T', 'R', 'A', 'H', 'M', '.', 'X', ' ', '\t', '\n', '\x00', '\r', '.start', '.end', '.endx', '.sta', 'S ', 'SR', 'S\t\t', 'M\t', 'Z', ';'])
        body = filler(n)
        if r.random() < 0.3: body = ' ' + r.choice(['f1', 'f2', long_name, 'g\x00h', 'a\rb']) + ' ' + r.choice(['Def0000', 'Ref0000', 'R', ''])
        return c + body + ('\n' if r.random() < 0.95 else '')
    c = r.choice([';', ' ;', '\t;', '.sta', '.startx', '.', '.en', '.start', ' ', ''])
    body = filler(min(n, 200))
    if c.strip() == '' and not c.endswith(';'): body = ''
    if r.random() < 0.3 and c.endswith(';'): body += ' \nS trap Def0000'.replace('\n', ' ') + ' .end'
    return c + body + '\n'
mods = []
nmods = r.choice([0, 1, 2, 5, 20, 100, 400])
all_defs = []
for i in range(nmods):
    k = r.randint(0, 4)
    defs = ['m%d_%d' % (i, j) for j in range(k)]
    if i == 0: defs.append(long_name)
    all_defs += defs
    mods.append(defs)
def symbol(n, kind):
    if damaged:
        sep, sep2 = r.choice([' ', '  ', '\t', ' \r ', '']), r.choice([' ', '\t', '\r', '\v ', ''])
    else:
        sep, sep2 = r.choice([' ', ' ', '  ', '\t']), r.choice([' ', ' ', '\t', '  '])
    return 'S' + sep + n + sep2 + kind + '0000\n'
def module(i, defs):
    refs = [r.choice(all_defs) for _ in range(r.randint(0, 4))] if all_defs else []
    if p(0.1): defs = defs + [r.choice(all_defs)]
    body = []
    if not p(0.05): body.append('XL\n')
    if not p(0.05): body.append('H 1 areas %d global symbols\n' % (len(defs) + len(refs)))
    if not p(0.05): body.append('M' + r.choice([' ', ' ', '\t', '  ']) + 'mod%d' % i + (r.choice(['', '\r', ' ']) if damaged else '') + '\n')
    body.append('A text size 2 flags 0\n')
    for n in defs: body.append(symbol(n, 'Def'))
    for n in refs: body.append(symbol(n, 'Ref'))
    body.append('T 00 00 00 00\n')
    body.append('R 00 00 00 00\n')
    if p(0.05): body.append('H 1 areas 0 global symbols\n')
    if p(0.05): body.append('M second%d\n' % i)
    for _ in range(r.choice([0, 0, 0, 1, 3, 10, 100])):
        body.insert(r.randint(3 if len(body) > 3 else 0, len(body)), junk_line())
    if p(0.05): r.shuffle(body)
    end = '.end' + r.choice(['', '', ' ', 'x' if damaged else '']) + '\n'
    if p(0.03): end = ''
    return '.start' + r.choice(['', '', ' x', 'x']) + '\n' + ''.join(body) + end
text = ''
for i, defs in enumerate(mods):
    text += module(i, defs)
    if p(0.05): text += junk_line()
if p(0.3) and text.endswith('\n'): text = text[:-1]
# sizes at the edges of 64-byte pieces and of pages
if r.random() < 0.4 and text.endswith('.end\n'):
    unit = r.choice([64, 4096])
    target = (len(text) // unit + 1) * unit + r.choice([0, 0, -1, 1, -63, 63])
    pad = target - len(text) - 2
    if pad >= 0:
        lines = ''
        while pad > 0:
            k = min(pad, r.choice([50, 100, 150]))
            lines += ';' + 'p' * (k - 1) + '\n'
            pad -= k + 1
        if pad == -1: lines = lines[:-2] + '\n' if len(lines) >= 3 else lines
        text = text[:-len('.end\n')] + lines + '.end\n'
if p(0.08): text = ''.join(r.choice('SHM.\nTRA x') for _ in range(r.randint(0, 3000)))
data = text.encode('latin-1')
if p(0.05): data = bytes(r.randrange(256) for _ in range(r.randint(1, 2000)))
open(os.path.join(d, 'lib.a'), 'wb').write(data)
refs = [r.choice(all_defs) for _ in range(r.randint(0, 6))] if all_defs else []
if p(0.2): refs.append('nowhere')
main = 'XL\nH 1 areas %d global symbols\nM main\nA text size 2 flags 0\nS main Def0000\n' % (len(refs) + 1)
for n in refs: main += 'S ' + n + ' Ref0000\n'
main += 'T 00 00 00 00\nR 00 00 00 00\n'
if p(0.3): main = main.rstrip('\n')
open(os.path.join(d, 'main.o'), 'wb').write(main.encode('latin-1'))
args = r.choice([['-R', '-fintelhex', '-o', 'prog', 'main.o', 'lib.a'], ['-R', '-m', '-fintelhex', '-o', 'prog', 'main.o', 'lib.a'],
                 ['-m', '-fintelhex', '-o', 'prog', 'main.o', 'lib.a'], ['-R', '-m', '-fintelhex', '-o', 'prog', 'lib.a', 'main.o'],
                 ['-R', '-O', '-m', '-fintelhex', '-o', 'prog', 'main.o', 'lib.a']])
open(os.path.join(d, 'args'), 'w').write(' '.join(args))
