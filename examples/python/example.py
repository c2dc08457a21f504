import sys
import sondrik

device = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
with sondrik.Channel(0, device=device, baud=9600, parity="even") as ch:
    print("DB10.DW0 =", ch.read("DB10.DW0", count=4))
    ch.write("MB7", 255)
    ch.write("DB10.DW4", [1, 2, 3])
    try:
        ch.read("DB99.DW0")
    except sondrik.Error as e:
        print("refused:", e.code, e.text)
    ch.trace = lambda direction, data: print("-->" if direction == sondrik.SENT else "<--", data.hex(" "))
    print("T5 =", sondrik.s5time_to_time(ch.read("T5")[0]), "s")
    ch.trace = None
    # A snapshot every 0.5 s; an operand the PLC refuses shows its error, not a wait.
    for snapshot in ch.poll(["DB10.DW0", "MB7", "DB99.DW0"], cycles=3, period=0.5):
        print(snapshot.cycle, snapshot.values, snapshot.errors, snapshot.online)
    # A data block the PLC itself reads (FETCH) and writes (SEND) with jobs of its own;
    # the jobs that come within a second are listed.
    ch.serve_block(20, 8)
    ch.write_served(20, 0, [7, 8, 9])
    for job in ch.jobs(timeout=1.0):
        print("PLC job:", job.command, "DB%d" % job.db, "from word", job.start, "count", job.count)
    print("DB20 as served:", ch.read_served(20, 0, 3))
