# A loopback listener that never accepts: its backlog is filled by
# connections of its own, so a further connect stays pending.
import socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
fillers = []
for _ in range(8):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(listener.getsockname())
    except BlockingIOError:
        pass
    fillers.append(s)
print(listener.getsockname()[1], flush=True)
time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 120)
