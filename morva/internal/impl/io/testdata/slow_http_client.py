# A client that sends a request one byte at a time, 100 ms apart: the header only ("header"),
# or a header and then a body of 200 bytes ("body"). Prints "closed" when the server closes the
# connection before the last byte, "sent" when every byte went out, then what it read.
import socket
import sys
import time

port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=30)
head = b"POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\nX-Pad: " + b"p" * 200 + b"\r\n\r\n"
if mode == "body":
    s.sendall(head)
    data = b"b" * 200
else:
    data = head
closed = False
for i in range(len(data)):
    try:
        s.send(data[i:i + 1])
    except OSError:
        closed = True
        break
    time.sleep(0.1)
    s.setblocking(False)
    try:
        got = s.recv(4096)
        if got == b"":
            closed = True
            break
        sys.stdout.write(got.decode(errors="replace"))
    except BlockingIOError:
        pass
    except OSError:
        closed = True
        break
    finally:
        s.setblocking(True)
print("closed" if closed else "sent")
