#!/usr/bin/env python3
# Prints the case table of payload/windows_names.cc: for every character of the Basic
# Multilingual Plane whose upper-case form (Unicode's simple mapping, one character) is
# another, the key that WindowsCaseKey gives it. Windows compares names by their upper-case
# form, one UTF-16 unit at a time; the key is that form's lower-case one when it leads back
# (so keys read as lower-case text), else the upper-case form itself (the Kelvin sign, whose
# lower case "k" is not the same name).  Left out: the dotless i and the long s, which
# Windows keeps apart from "I" and "S".
# Usage: scripts/windows_case_table.py > /tmp/table; paste it over the table.
import unicodedata


def upper(c):
    u = chr(c).upper()
    return ord(u) if len(u) == 1 and ord(u) < 0x10000 else c


def lower(c):
    l = chr(c).lower()
    return ord(l) if len(l) == 1 and ord(l) < 0x10000 else c


def key(c):
    if c in (0x131, 0x17F):
        return c
    u = upper(c)
    l = lower(u)
    return l if upper(l) == u else u


keys = {}
for c in range(0x80, 0x10000):
    if 0xD800 <= c < 0xE000:
        continue
    k = key(c)
    if k != c:
        keys[c] = k

# Runs of characters with the same distance to their key, every one (step 1) or every other
# one (step 2).
codes = sorted(keys)
runs = []
i = 0
while i < len(codes):
    first = codes[i]
    delta = keys[first] - first
    ends = {}
    for step in (1, 2):
        j = i
        while (j + 1 < len(codes) and codes[j + 1] == codes[j] + step
               and keys[codes[j + 1]] - codes[j + 1] == delta):
            j += 1
        ends[step] = j
    step = 2 if ends[2] > ends[1] else 1
    runs.append((first, codes[ends[step]], delta, step))
    i = ends[step] + 1

print("// Unicode %s: %d characters in %d runs." % (unicodedata.unidata_version, len(keys), len(runs)))
line = "   "
for first, last, delta, step in runs:
    item = " {0x%04x, 0x%04x, %d, %d}," % (first, last, delta, step)
    if len(line) + len(item) > 100:
        print(line)
        line = "   "
    line += item
print(line)
