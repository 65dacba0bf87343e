"""A hostile LDAPv3 server on 127.0.0.1 that speaks just enough BER for a
simple bind and a search, for the LDAP client tests.

usage: ldap_peer.py LOGFILE
Prints "PORT n" once it listens. The search's base DN picks the answer:
  cn=two      two entries of 1,000-byte values, then success
  cn=big      entries with a 900,000-byte value that never end
  cn=many     entries with a 10-byte value that never end
  cn=refs     search references that never end
  cn=silent   nothing at all after the bind
Each connection appends "sent N entries BYTES bytes" to LOGFILE when it ends.
"""
import asyncio
import sys

LOG = sys.argv[1]


def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content


def integer(n):
    return tlv(0x02, n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big"))


def message(msg_id, op):
    return tlv(0x30, integer(msg_id) + op)


def result(tag):
    return tlv(tag, tlv(0x0A, b"\x00") + tlv(0x04, b"") + tlv(0x04, b""))


def entry(n, size):
    value = bytes([0x30 + n % 10]) * size
    attribute = tlv(0x30, tlv(0x04, b"cACertificate;binary") + tlv(0x31, tlv(0x04, value)))
    return tlv(0x64, tlv(0x04, b"cn=e%d" % n) + tlv(0x30, attribute))


async def read_tlv(reader):
    """One BER element: (tag, content)."""
    head = await reader.readexactly(2)
    n = head[1]
    if n & 0x80:
        n = int.from_bytes(await reader.readexactly(n & 0x7F), "big")
    return head[0], await reader.readexactly(n)


def split(content):
    """The elements of a constructed value: [(tag, content)]."""
    out, i = [], 0
    while i < len(content):
        tag, n = content[i], content[i + 1]
        i += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(content[i:i + k], "big")
            i += k
        out.append((tag, content[i:i + n]))
        i += n
    return out


async def answer(writer, msg_id, base, counts):
    try:
        await send(writer, msg_id, base, counts)
    except ConnectionError:
        pass


async def send(writer, msg_id, base, counts):
    kinds = {b"cn=big": 900000, b"cn=many": 10}
    if base == b"cn=two":
        for n in range(2):
            writer.write(message(msg_id, entry(n, 1000)))
        writer.write(message(msg_id, result(0x65)))
        return
    if base == b"cn=silent":
        await asyncio.sleep(3600)
    n = 0
    while True:
        if base == b"cn=refs":
            op = tlv(0x73, tlv(0x04, b"ldap://127.0.0.1:1/cn=elsewhere"))
        else:
            op = entry(n, kinds.get(base, 10))
        data = message(msg_id, op)
        writer.write(data)
        counts[0] += 1
        counts[1] += len(data)
        n += 1
        await writer.drain()


async def serve(reader, writer):
    counts = [0, 0]
    tasks = []
    try:
        while True:
            tag, content = await read_tlv(reader)
            parts = split(content)
            msg_id = int.from_bytes(parts[0][1], "big")
            op_tag, op = parts[1]
            if op_tag == 0x60:  # BindRequest
                writer.write(message(msg_id, result(0x61)))
            elif op_tag == 0x63:  # SearchRequest: its base DN comes first
                tasks.append(asyncio.ensure_future(answer(writer, msg_id, split(op)[0][1], counts)))
            elif op_tag == 0x42:  # UnbindRequest
                break
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    for t in tasks:
        t.cancel()
    with open(LOG, "a") as log:
        log.write("sent %d entries %d bytes\n" % (counts[0], counts[1]))
    writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
