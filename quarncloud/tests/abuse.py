# What an unfriendly local program does to a running quarncloud. Prints one
# line of figures when done.
#
#   abuse.py trickle PORT CONNECTIONS SECONDS GAP
#     keeps CONNECTIONS connections open, each sending one byte of a log-in
#     request every GAP seconds, and opens a new one for each the service
#     closes; prints "opened N closed M longest S" (S: the longest any
#     connection stayed open, in seconds).
#   abuse.py flood PORT SECONDS
#     sends requests the service refuses (unknown sessions, unknown
#     commands, failed log-ins, malformed heads) as fast as it answers them;
#     prints "refused N".
#   abuse.py mapped PORT CONNECTIONS SECONDS
#     opens CONNECTIONS IPv6 connections to ::ffff:127.0.0.1, each from an
#     address of its own (::ffff:127.1.x.y), and holds them for SECONDS;
#     prints "opened N".
#   abuse.py guess-mapped PORT COUNT
#     tries COUNT log-ins with wrong passwords, each over IPv6 from an
#     address of its own; prints "checked N" (those answered "Login failed",
#     not "Login failed too often").
# With QUARN_ABUSE_CA naming an authority file the service is spoken to
# over TLS: a trickle sends the bytes of a TLS hello, a flood its requests
# inside TLS.
import os, select, socket, ssl, sys, time

mode, port = sys.argv[1], int(sys.argv[2])
CA = os.environ.get('QUARN_ABUSE_CA')
HEAD = b'POST /ws/Authentication/Login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n'
if CA:
    # The first flight of a TLS handshake, taken from a handshake that
    # never reaches a socket.
    context = ssl.create_default_context(cafile=CA)
    outgoing = ssl.MemoryBIO()
    hello = context.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname='127.0.0.1')
    try:
        hello.do_handshake()
    except ssl.SSLWantReadError:
        pass
    HEAD = outgoing.read()


def connect():
    s = socket.create_connection(('127.0.0.1', port))
    s.settimeout(20)
    if CA:
        s = ssl.create_default_context(cafile=CA).wrap_socket(s, server_hostname='127.0.0.1')
    return s


def trickle(count, seconds, gap):
    end = time.monotonic() + seconds
    opened = closed = 0
    longest = 0.0
    conns = {}

    def open_one():
        nonlocal opened
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(('127.0.0.1', port))
        except BlockingIOError:
            pass
        conns[s] = [time.monotonic(), 0]
        opened += 1

    for _ in range(count):
        open_one()
    next_send = time.monotonic()
    while time.monotonic() < end:
        readable, _, _ = select.select(list(conns), [], [], 0.05)
        now = time.monotonic()
        gone = []
        for s in readable:
            try:
                data = s.recv(4096)
            except OSError:
                data = b''
            if not data:
                gone.append(s)
        if now >= next_send:
            next_send = now + gap
            for s, state in conns.items():
                if s in gone:
                    continue
                try:
                    s.send(HEAD[state[1] % len(HEAD):state[1] % len(HEAD) + 1])
                    state[1] += 1
                except OSError:
                    gone.append(s)
        for s in set(gone):
            longest = max(longest, now - conns[s][0])
            del conns[s]
            s.close()
            closed += 1
            open_one()
    now = time.monotonic()
    for s, state in conns.items():
        longest = max(longest, now - state[0])
    print('opened %d closed %d longest %.1f' % (opened, closed, longest))


def flood(seconds):
    end = time.monotonic() + seconds
    refused = 0
    def post(path, body):
        return b'POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s' % (path, len(body), body)
    requests = [
        post(b'/ws/IMFS/GetItemInfo', b'itemPath=/&sessionToken=nopes'),
        post(b'/ws/IMFS/NoSuchCommand', b''),
        post(b'/ws/Authentication/Login', b'appKey=k&userName=mallory&password=guess01'),
        b'GET /nopes/backup/alice/f.bin HTTP/1.1\r\nHost: x\r\n\r\n',
    ]
    malformed = b'BROKEN\r\n\r\n'
    s = None
    n = 0
    while time.monotonic() < end:
        if s is None:
            s = connect()
        n += 1
        closing = n % 50 == 0
        s.sendall(malformed if closing else requests[n % len(requests)])
        reply = b''
        while b'</Response>' not in reply:
            try:
                more = s.recv(65536)
            except (OSError, ssl.SSLError):
                more = b''
            if not more:
                break
            reply += more
        if b'<ResponseCode>0</ResponseCode>' not in reply and b'</Response>' in reply:
            refused += 1
        if closing:
            s.close()
            s = None
    if s is not None:
        s.close()
    print('refused %d' % refused)


def mapped_socket(i):
    s = socket.socket(socket.AF_INET6)
    s.bind(('::ffff:127.1.%d.%d' % (i // 250, i % 250 + 1), 0))
    s.settimeout(20)
    s.connect(('::ffff:127.0.0.1', port))
    return s


def mapped(count, seconds):
    held = [mapped_socket(i) for i in range(count)]
    time.sleep(seconds)
    for s in held:
        s.close()
    print('opened %d' % len(held))


def guess_mapped(count):
    checked = 0
    for i in range(count):
        s = mapped_socket(1000 + i)
        body = b'appKey=k&userName=alice&password=guess%02d' % i
        s.sendall(b'POST /ws/Authentication/Login HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s' %
                  (len(body), body))
        reply = b''
        while b'</Response>' not in reply:
            more = s.recv(65536)
            if not more:
                break
            reply += more
        if b'Login failed<' in reply:
            checked += 1
        s.close()
    print('checked %d' % checked)


if mode == 'trickle':
    trickle(int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
elif mode == 'flood':
    flood(float(sys.argv[3]))
elif mode == 'mapped':
    mapped(int(sys.argv[3]), float(sys.argv[4]))
elif mode == 'guess-mapped':
    guess_mapped(int(sys.argv[3]))
