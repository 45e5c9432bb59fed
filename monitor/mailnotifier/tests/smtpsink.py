#!/usr/bin/env python3
"""A local SMTP sink for the notifier's tests.

Listens on a loopback port the system chooses and prints "PORT <n>" once it
accepts connections. Every mail it receives is parsed with the email module
and printed as one JSON line: envelope sender and recipients, the To and
Subject headers, the content types and the text of the plain-text part. It
runs until its standard input ends.
"""

import asyncio
import email
import json
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.content)
        text = None
        types = []
        for part in message.walk():
            types.append(part.get_content_type())
            if part.get_content_type() == "text/plain" and text is None:
                text = part.get_payload(decode=True).decode("utf-8")
        print(json.dumps({
            "from": envelope.mail_from,
            "rcpt": envelope.rcpt_tos,
            "to": message.get("To"),
            "subject": message.get("Subject"),
            "mime": message.get("MIME-Version"),
            "types": types,
            "lines": text.splitlines() if text is not None else None,
        }), flush=True)
        return "250 OK"


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler()), host="127.0.0.1", port=0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


asyncio.run(main())
