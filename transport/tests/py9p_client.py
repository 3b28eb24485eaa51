# Drives the py9p client (Python 2) against a 9P2000 server and prints one
# line per command, so that a test can compare what a foreign client saw.
#
#   python2 py9p_client.py ADDRESS MSIZE COMMAND...
#
# ADDRESS is host:port or a Unix socket path. Commands:
#   ls:PATH            names in PATH, space-separated, in the server's order
#   cat:PATH           repr of the whole file
#   head:PATH:COUNT    repr of one read of COUNT bytes
#   len:PATH:COUNT     the length of one read of COUNT bytes
#   write:PATH:TEXT    opens with OWRITE|OTRUNC, writes TEXT, prints the count
#   fail:PATH          the error of opening PATH for reading
import socket
import sys

from py9p import py9p


def connect(address):
    if '/' in address:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(address)
        return s
    host, port = address.rsplit(':', 1)
    return socket.create_connection((host, int(port)), 10)


def read_all(client, path):
    client.open(path, py9p.OREAD)
    data = ''
    while True:
        piece = client.read(4096)
        if not piece:
            break
        data += piece
    client.close()
    return data


def run(client, command):
    parts = command.split(':', 2)
    verb, path = parts[0], parts[1]
    if verb == 'ls':
        client.open(path, py9p.OREAD)
        names = [d.name for d in client.lsdir()]
        client.close()
        return ' '.join(names)
    if verb == 'cat':
        return repr(read_all(client, path))
    if verb in ('head', 'len'):
        client.open(path, py9p.OREAD)
        data = client.read(int(parts[2]))
        client.close()
        return repr(data) if verb == 'head' else str(len(data))
    if verb == 'write':
        client.open(path, py9p.OWRITE | py9p.OTRUNC)
        count = client.write(parts[2])
        client.close()
        return str(count)
    if verb == 'fail':
        try:
            client.walk(path)
            client._open(client.F, py9p.OREAD)
        except py9p.RpcError as e:
            return 'error ' + str(e.args[0])
        return 'no error'
    raise SystemExit('unknown command ' + command)


def main():
    address, msize = sys.argv[1], int(sys.argv[2])
    client = py9p.Client(connect(address), py9p.Credentials('nobody'), msize=msize)
    print 'msize', client.msize
    for command in sys.argv[3:]:
        print command.split(':')[0], run(client, command)
    # Client._fullclose calls a close() that py9p's Sock lacks: clunk the
    # client's two fids and close the socket here instead.
    client._clunk(client.ROOT)
    client._clunk(client.CWD)
    client.fd.sock.close()


main()
