"""Serving the PLC's own jobs through the binding: a CP scripted on a pty sends and fetches."""
import os
import select
import tty

import sondrik


def _frame(plain):
    t = bytearray()
    for b in plain:
        t.append(b)
        if b == 0x10:
            t.append(0x10)
    t += b"\x10\x03"
    x = 0
    for b in t:
        x ^= b
    return bytes(t + bytes([x]))


def _read(fd, n, timeout=3.0):
    out = b""
    while len(out) < n:
        if not select.select([fd], [], [], timeout)[0]:
            break
        out += os.read(fd, n - len(out))
    return out


def _job(fd, plain, reaction_length):
    os.write(fd, b"\x02")
    assert _read(fd, 1) == b"\x10"
    os.write(fd, _frame(plain))
    assert _read(fd, 1) == b"\x10"
    assert _read(fd, 1) == b"\x02"
    os.write(fd, b"\x10")
    reaction = _read(fd, reaction_length + 3)
    os.write(fd, b"\x10")
    return reaction[:-3]


def test_served_send_and_fetch():
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        ch = sondrik.Channel(7, device=os.ttyname(slave), open=False)
        ch.serve_block(20, 8, "rw")
        ch.write_served(20, 0, [0x1234, 0x5678])
        ch.open()
        try:
            assert _job(master, bytes([0, 0, ord("E"), ord("D"), 20, 0, 0, 2, 0xFF, 0xFF]), 8) == \
                bytes([0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78])
            assert _job(master, bytes([0, 0, ord("A"), ord("D"), 20, 4, 0, 1, 0xFF, 0xFF, 0xAB, 0xCD]), 4) == \
                bytes([0, 0, 0, 0])
            assert ch.read_served(20, 4, 1) == [0xABCD]
            jobs = list(ch.jobs(timeout=0.5))
            assert [(j.command, j.db, j.start, j.count, j.error) for j in jobs] == \
                [("E", 20, 0, 2, 0), ("A", 20, 4, 1, 0)]
            assert jobs[1].sequence == 2
        finally:
            ch.close()
            ch.serve_block(20, 0)
    finally:
        os.close(master)
        os.close(slave)


def test_served_jobs_clear_flags_and_time():
    """A SEND naming a coordination flag, handed out by jobs(clear_flags=True), leaves the flag
    clear once the caller asks for the next job; the record says SEND, the flag and when."""
    import time
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        ch = sondrik.Channel(7, device=os.ttyname(slave), open=False)
        ch.serve_block(22, 4, "w")
        ch.open()
        try:
            send = bytes([0, 0, ord("A"), ord("D"), 22, 0, 0, 1, 5, 0x12, 0x00, 0x07])
            assert _job(master, send, 4) == bytes([0, 0, 0, 0])
            before = time.time()
            jobs = ch.jobs(timeout=2.0, clear_flags=True)
            job = next(jobs)
            assert (job.kind, job.flag, job.served) == ("SEND", (5, 2), True)
            assert abs(job.time - before) < 5
            assert ch.coord_flag(5, 2), "set until the caller is done with the job"
            assert _job(master, send, 4) == bytes([0, 0, 0, 0x2A])
            next(jobs)  # the refused one: the flag of the first is cleared now
            assert not ch.coord_flag(5, 2)
            jobs.close()
            assert _job(master, send, 4) == bytes([0, 0, 0, 0])
            plain = next(ch.jobs(timeout=2.0))
            assert plain.flag == (5, 2) and plain.kind == "SEND"
            assert sondrik.ServedJob("E", 1, 0, 1, 0xFF, 0x0F, 0x0F, 0, 1).flag is None
        finally:
            ch.close()
            ch.serve_block(22, 0)
    finally:
        os.close(master)
        os.close(slave)


def test_served_access_write_only_and_read_only():
    """'w': the PLC may SEND into the block and not FETCH from it; 'r' the opposite. A refused
    job gets error 0x0A in its reaction (no data) and leaves the block as it was."""
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        ch = sondrik.Channel(7, device=os.ttyname(slave), open=False)
        ch.serve_block(21, 4, "w")
        ch.serve_block(22, 4, "r")
        ch.write_served(21, 0, [0x1111])
        ch.write_served(22, 0, [0x2222])
        ch.open()
        try:
            def fetch(db, reaction_length):
                return _job(master, bytes([0, 0, ord("E"), ord("D"), db, 0, 0, 1, 0xFF, 0xFF]), reaction_length)

            def send(db, word):
                return _job(master, bytes([0, 0, ord("A"), ord("D"), db, 0, 0, 1, 0xFF, 0xFF, word >> 8, word & 0xFF]), 4)

            assert send(21, 0xA1A1) == bytes([0, 0, 0, 0])
            assert ch.read_served(21, 0, 1) == [0xA1A1]
            assert fetch(21, 4) == bytes([0, 0, 0, 0x0A])
            assert fetch(22, 6) == bytes([0, 0, 0, 0, 0x22, 0x22])
            assert send(22, 0xB2B2) == bytes([0, 0, 0, 0x0A])
            assert ch.read_served(22, 0, 1) == [0x2222]
            jobs = list(ch.jobs(timeout=0.5))
            assert [(j.command, j.db, j.error) for j in jobs] == \
                [("A", 21, 0), ("E", 21, 0x0A), ("E", 22, 0), ("A", 22, 0x0A)]
        finally:
            ch.close()
            ch.serve_block(21, 0)
            ch.serve_block(22, 0)
    finally:
        os.close(master)
        os.close(slave)
