#!/usr/bin/env python3
"""Writes COUNT trecords of generated tasks into DIR (NAME-3 each), from a fixed seed, so that
the same corpus can be rendered by two builds and their report files compared byte for byte.
Every event type appears, with tables of destinations and bad-sector bays, side files from
SIDE_DIR, escapes, long values and scripts other than Latin.
Usage: report_corpus.py DIR SIDE_DIR [COUNT] [SEED]"""
import os
import random
import sys

out, side = sys.argv[1], os.path.abspath(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
seed = int(sys.argv[4]) if len(sys.argv) > 4 else 26
rng = random.Random(seed)
print(f"report_corpus: seed {seed}, {count} trecords", file=sys.stderr)

WORDS = ["Copy", "Verified", "E01", "ext4", "exFAT", "S1", "D1", "D2", "証拠", "دليل", "ראיה",
         "😀", "a&b", "<tag>", "\"quoted\"", "x" * 300, "trailing ", " leading", "tab\there",
         "0", "-1", "2147483648", "Completed with errors", "ä ö ü ß", "back\\slash"]
KEYS = ["Operation", "Mode", "Status", "Result", "Model", "SerialNo", "Bay", "Role",
        "Capacity", "Note", "Hash", "Algorithm", "1bad", "bad key", "Ünïcode", "x-y.z"]


def value():
    return rng.choice(WORDS) if rng.random() < 0.7 else str(rng.randrange(10**9))


def groups(n):
    return "".join(f"[{rng.choice(KEYS)}={value()}]" for _ in range(n))


def task(i):
    lines = ["0 - AUDIT_EVNT_TASK_START|{[Vendor=Norvalis][Product=RVQ][SWVersion=4.2.1]"
             f"[BuildDate=2026-11-02][UnitSerial=RVQ{i:010d}][Time=09:{i % 60:02d}:02]"
             "[UTC=+00:00][Date=2026-12-16]}"]
    plain = [(1, "AUDIT_EVNT_TASK_INFO_OPR"), (2, "AUDIT_EVNT_TASK_INFO_DRIVE"),
             (3, "AUDIT_EVNT_TASK_INFO_PARTITION"), (4, "AUDIT_EVNT_TASK_INFO_UNLOCK"),
             (5, "AUDIT_EVNT_TASK_INFO_VERIFY"), (6, "AUDIT_EVNT_TASK_INFO_WIPE"),
             (9, "AUDIT_EVNT_TASK_INFO_SECURE_WIPE"), (10, "AUDIT_EVNT_TASK_INFO_WIPE_FORMAT"),
             (11, "AUDIT_EVNT_TASK_INFO_CASE"), (15, "AUDIT_EVNT_TASK_INFO_HASH"),
             (17, "AUDIT_EVNT_TASK_INFO_TRIM"), (18, "AUDIT_EVNT_TASK_INFO_RESIZE")]
    for _ in range(rng.randrange(1, 40)):
        t, name = rng.choice(plain)
        lines.append(f"{t} - {name}|{{{groups(rng.randrange(0, 8))}}}")
    ndst = rng.randrange(0, 4)
    for d in range(1, ndst + 1):
        for s in range(rng.randrange(1, 4)):
            lines.append(f"12 - AUDIT_EVNT_TASK_INFO_SEGMENT|{{[;NumDst#{ndst};DstIdx#{d};"
                         f"UniqueID#u{i}-{d};Path#/mnt/dest{d}/{i};Filesystem#ext4;"
                         f"SerialNo#SN{d};][Name={i}.E{s:02d}][Size={rng.randrange(10**6)}]"
                         f"[MD5={rng.getrandbits(128):032x}]}}")
    nbays = rng.randrange(0, 3)
    for b in range(nbays):
        nl = rng.randrange(1, 3)
        for _ in range(nl):
            sects = sorted(rng.sample(range(100000), rng.randrange(1, 12)))
            lines.append(f"7 - AUDIT_EVNT_TASK_INFO_ERR|{{[BadBaysNo={nbays}][BadBayIndex={b}]"
                         f"[BadBayLinesNo={nl}][BadSectsNo={len(sects)}][Bay=S{b}]"
                         f"[BadType=ReadError][Completed=Yes]"
                         f"[BadSects={','.join(map(str, sects))}]}}")
    if rng.random() < 0.3:
        lines.append(f"14 - AUDIT_EVNT_TASK_INFO_FILE|{{[FilePath={side}/file_info.xml]}}")
    if rng.random() < 0.2:
        lines.append(f"21 - AUDIT_EVNT_TASK_INFO_ACCESS_ERR|{{[FilePath={side}/access_errors.xml]}}")
    if rng.random() < 0.2:
        lines.append(f"16 - AUDIT_EVNT_TASK_INFO_PUSH|{{[FilePath={side}/push.xml]}}")
    body = lines[1:]
    rng.shuffle(body)
    lines = lines[:1] + body
    if rng.random() < 0.9:
        lines.append("19 - AUDIT_EVNT_TASK_END|{[Status=Completed]}")
        lines.append("1 - AUDIT_EVNT_TASK_INFO_OPR|{[Duration=01:02:03]}")
    return "".join(line + "\n" for line in lines)


os.makedirs(out, exist_ok=True)
for i in range(count):
    with open(os.path.join(out, f"g{i:03d}-3"), "w", encoding="utf-8") as f:
        f.write(task(i))
