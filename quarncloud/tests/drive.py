# Drives a running quarncloud over http.client and curl; prints "ok" when
# every check held. Arguments: port, root, account password, application
# key, expiring-service port.
import http.client, os, socket, subprocess, sys, threading, urllib.parse, xml.etree.ElementTree as ET

port, root, password, key, short_port = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
P = {'login': '/ws/Authentication/Login', 'node': '/ws/IMFS/GetStorageNode', 'dl': '/ws/IMFS/GetDownloadNode',
     'mk': '/ws/IMFS/CreateFolders', 'rmdir': '/ws/IMFS/DeleteFolders', 'rm': '/ws/IMFS/DeleteFiles',
     'info': '/ws/IMFS/GetItemInfo'}

def post(conn, path, **params):
    body = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    conn.request('POST', path, body, {'Content-Type': 'application/x-www-form-urlencoded'})
    r = conn.getresponse()
    assert r.status == 200, r.status
    data = r.read()
    return ET.fromstring(data)

def code(x):
    return int(x.findtext('ResponseCode'))

def check(cond, what):
    if not cond:
        print('FAILED:', what)
        sys.exit(1)

def login(conn, pw=password, p=None):
    return post(conn, P['login'], appKey=key, userName='alice', password=pw)

c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
bad = login(c, 'wrong')
check(code(bad) != 0 and bad.findtext('ErrorMessage'), 'wrong password refused with a message')
x = login(c)
check(code(x) == 0, 'login with & and = in the password')
tok = x.findtext('SessionToken')
# One keep-alive connection serves every command.
check(code(post(c, P['mk'], folderPath='/docs/a b', sessionToken=tok)) == 0, 'createDir')
check(os.path.isdir(os.path.join(root, 'backup', 'alice', 'docs', 'a b')), 'folder on disk')
for evil in ['../escape', '/docs/../../x', 'docs/./x']:
    check(code(post(c, P['mk'], folderPath=evil, sessionToken=tok)) == 70003, 'dot-dot refused: ' + evil)
check(not os.path.exists(os.path.join(root, 'backup', 'escape')), 'nothing escaped')
os.symlink('/tmp', os.path.join(root, 'backup', 'alice', 'planted'))
check(code(post(c, P['mk'], folderPath='/planted/x', sessionToken=tok)) == 70003, 'link in the root refused')
check(code(post(c, P['info'], itemPath='/planted', sessionToken=tok)) == 70003, 'link not reported')
check(code(post(c, P['rmdir'], folderPath='/planted', sessionToken=tok)) != 0, 'link not removed through')
check(os.path.isdir('/tmp'), 'link target kept')

# Upload: storage node, then the multipart body.
n = post(c, P['node'], sizeBytes='11', sessionToken=tok)
check(code(n) == 0, 'getstoragenode')
host, ut = n.findtext('UploadHost'), n.findtext('UploadToken')
check(host == '127.0.0.1:%d' % port, 'upload host is the service')
b = '{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}'
def body(token, data, name='f.bin', folder='/docs'):
    return (('--%s\r\nContent-Disposition: form-data; name="uploadToken"\r\nContent-Type: text/plain\r\n\r\n%s\r\n'
             '--%s\r\nContent-Disposition: form-data; name="destFolderPath"\r\nContent-Type: text/plain\r\n\r\n%s\r\n'
             '--%s\r\nContent-Disposition: form-data; name="fileContent"; filename="%s"\r\n'
             'Content-Type: binary/octet-stream\r\n\r\n') % (b, token, b, folder, b, name)).encode() + data + ('\r\n--%s--\r\n' % b).encode()
def upload(conn, raw):
    conn.request('POST', '/upload', raw, {'Content-Type': 'multipart/form-data; boundary=' + b})
    r = conn.getresponse()
    return ET.fromstring(r.read())
u = upload(c, body(ut, b'hello world'))
check(code(u) == 0 and u.findtext('BytesUploaded') == '11', 'upload')
check(code(upload(c, body(ut, b'hello world'))) == 70009, 'an upload token serves once')
n2 = post(c, P['node'], sizeBytes='3', sessionToken=tok).findtext('UploadToken')
check(code(upload(c, body(n2, b'toolong'))) == 70010, 'upload size bound to the token')
i = post(c, P['info'], itemPath='/docs/f.bin', sessionToken=tok)
check(code(i) == 0 and i.findtext('IsFile') == 'true' and i.findtext('SizeBytes') == '11', 'fileInfo of a file')
i = post(c, P['info'], itemPath='/docs', sessionToken=tok)
check(code(i) == 0 and i.findtext('IsFile') == 'false', 'fileInfo of a folder')
check(code(post(c, P['info'], itemPath='/nothing', sessionToken=tok)) == 70004, 'fileInfo of nothing')
d = post(c, P['dl'], filePath='/docs/f.bin', sessionToken=tok)
check(code(d) == 0 and d.findtext('DownloadNode') == '127.0.0.1:%d' % port, 'getdownloadnode')
c.request('GET', '/%s/backup/alice/docs/f.bin' % tok)
r = c.getresponse()
check(r.getheader('Content-Length') == '11' and r.read() == b'hello world', 'download')
out = subprocess.run(['curl', '-sS', 'http://127.0.0.1:%d/%s/backup/alice/docs/f.bin' % (port, tok)],
                     capture_output=True).stdout
check(out == b'hello world', 'download with curl')
out = subprocess.run(['curl', '-sS', '--data-urlencode', 'appKey=' + key, '--data-urlencode', 'userName=alice',
                      '--data-urlencode', 'password=' + password, 'http://127.0.0.1:%d/ws/Authentication/Login' % port],
                     capture_output=True).stdout
check(code(ET.fromstring(out)) == 0, 'login with curl')
c.request('GET', '/%s/backup/bob/docs/f.bin' % tok)
check(code(ET.fromstring(c.getresponse().read())) == 70003, 'another account is not downloaded')
check(code(post(c, P['rm'], filePath='/docs/f.bin', sessionToken=tok)) == 0, 'deleteFile')
check(code(post(c, P['rmdir'], folderPath='/docs', sessionToken=tok)) == 0, 'deleteDir')
check(not os.path.exists(os.path.join(root, 'backup', 'alice', 'docs')), 'folder gone')
check(code(post(c, P['rm'], filePath='/docs/f.bin', sessionToken='nope')) == 80005, 'unknown session')
check(code(post(c, P['mk'], folderPath='/again', sessionToken=tok)) == 0, 'createDir')
check(code(post(c, P['mk'], folderPath='/again', sessionToken=tok)) == 0, 'createDir of an existing folder')
check(code(post(c, P['rmdir'], folderPath='/missing', sessionToken=tok)) == 70004, 'deleteDir of nothing')
check(code(post(c, P['rm'], filePath='/again', sessionToken=tok)) == 70004, 'deleteFile of a folder')
x = post(c, P['rm'], sessionToken=tok)
check(code(x) == 70001 and x.findtext('ErrorMessage'), 'a missing parameter')
x = post(c, '/ws/IMFS/NoSuchThing', sessionToken=tok)
check(code(x) == 70002, 'an unknown command')
n4 = post(c, P['node'], sizeBytes='1', sessionToken=tok).findtext('UploadToken')
check(code(upload(c, body(n4, b'x', name='again', folder='/'))) == 70005, 'an upload onto a folder')
# A GET that names no command is a download; a path too short for one is refused.
c.request('GET', '/x', None, {})
check(code(ET.fromstring(c.getresponse().read())) == 70003, 'a short download path')

# An upload cut half way leaves no object.
n3 = post(c, P['node'], sizeBytes='100000', sessionToken=tok).findtext('UploadToken')
raw = body(n3, b'z' * 100000, name='cut.bin', folder='/cut')
s = socket.create_connection(('127.0.0.1', port))
s.sendall(('POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=%s\r\n'
           'Content-Length: %d\r\n\r\n' % (b, len(raw))).encode() + raw[:len(raw) // 2])
s.close()
check(code(post(c, P['info'], itemPath='/cut/cut.bin', sessionToken=tok)) == 70004, 'cut upload left nothing')

# A request over the caps is refused before its body is read.
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(20)
s.sendall(b'POST /ws/IMFS/GetItemInfo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n')
reply = b''
while b'</Response>' not in reply:
    more = s.recv(4096)
    if not more:
        break
    reply += more
check(b'<ResponseCode>70007</ResponseCode>' in reply, 'over the cap refused at once')
s.close()
s = socket.create_connection(('127.0.0.1', port))
s.settimeout(20)
s.sendall(b'GET /' + b'a' * 20000)
check(b'70007' in s.recv(4096), 'an endless head is refused')
s.close()

s = socket.create_connection(('127.0.0.1', port))
s.settimeout(20)
s.sendall(b'POST /ws/IMFS/GetItemInfo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc')
check(b'70011' in s.recv(4096), 'two lengths are refused')
s.close()

# 100 sessions at once.
results = []
def one():
    k = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    t = login(k).findtext('SessionToken')
    results.append(code(post(k, P['info'], itemPath='/', sessionToken=t)))
threads = [threading.Thread(target=one) for _ in range(100)]
[t.start() for t in threads]
[t.join() for t in threads]
check(results == [0] * 100, '100 sessions served: %s' % results[:5])

# curl's large POSTs ask to continue first.
big = '/'.join(['x' * 100] * 50)
out = subprocess.run(['curl', '-sS', '--max-time', '20', '-H', 'Expect: 100-continue', '--data-urlencode',
                      'itemPath=/' + big, '--data-urlencode', 'sessionToken=' + tok,
                      'http://127.0.0.1:%d/ws/IMFS/GetItemInfo' % port], capture_output=True).stdout
check(code(ET.fromstring(out)) == 70004, '100-continue answered')

# The short-lived service expires its sessions and idle connections.
idle = socket.create_connection(('127.0.0.1', short_port))
idle.settimeout(30)
check(idle.recv(10) == b'', 'an idle connection is closed')
idle.close()
e = http.client.HTTPConnection('127.0.0.1', short_port, timeout=20)
t = login(e).findtext('SessionToken')
import time
deadline = time.monotonic() + 20
while True:
    r = post(e, P['info'], itemPath='/', sessionToken=t)
    if code(r) != 0 or time.monotonic() > deadline:
        break
    time.sleep(0.2)
check(code(r) == 80006 and r.findtext('ErrorMessage'), 'an expired session gives 80006')
print('ok')
