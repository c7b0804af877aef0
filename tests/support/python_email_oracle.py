#!/usr/bin/python3
"""Reads .eml files with Python's email package (policy default) and prints, one JSON
object per line and file, what a mail reader shows of each: subject, sender, recipients,
Reply-To, date in UTC, the Message-ID, In-Reply-To, the References ids and the named attachments with their decoded sizes and the
SHA-256 of their decoded bytes.

Used by the parser's corpus test as an independent second reading of the same bytes.
Usage: python_email_oracle.py FILE...
"""
import datetime
import email
import email.policy
import hashlib
import json
import sys


def addresses(msg, name):
    value = msg[name]
    if value is None:
        return []
    return [[a.display_name, a.addr_spec] for a in value.addresses]


def named_parts(part, out):
    ctype = part.get_content_type()
    if part.get_content_maintype() == 'multipart' and isinstance(part.get_payload(), list):
        for child in part.get_payload():
            named_parts(child, out)
        return
    name = part.get_filename()
    if part.get_content_maintype() == 'message':
        # An attached message: its name counts, its size is that of its own serialisation.
        # Its subject as read from the nested message (none where the part cannot be read
        # as one, as with a Base64 message/rfc822).
        if name is not None:
            nested = part.get_payload()
            subject = None
            if isinstance(nested, list) and nested and nested[0]['subject'] is not None:
                subject = str(nested[0]['subject'])
            out.append({'name': str(name), 'size': None, 'type': ctype,
                        'encoding': str(part.get('content-transfer-encoding', '7bit')).lower(),
                        'nestedSubject': subject})
        return
    if name is None:
        return
    payload = part.get_payload(decode=True)
    out.append({'name': str(name), 'size': len(payload or b''), 'type': ctype,
                'sha256': hashlib.sha256(payload or b'').hexdigest()})


def read(path):
    with open(path, 'rb') as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    out = {'file': path}
    for key, reader in (
        ('subject', lambda: None if msg['subject'] is None else str(msg['subject'])),
        ('from', lambda: addresses(msg, 'from')),
        ('to', lambda: addresses(msg, 'to')),
        ('cc', lambda: addresses(msg, 'cc')),
        ('replyTo', lambda: addresses(msg, 'reply-to')),
        ('inReplyTo', lambda: None if msg['in-reply-to'] is None else str(msg['in-reply-to']).strip()),
        ('references', lambda: None if msg['references'] is None else str(msg['references']).split()),
        ('messageId', lambda: None if msg['message-id'] is None else str(msg['message-id']).strip()),
    ):
        try:
            out[key] = reader()
        except Exception as error:  # a header Python cannot read at all
            out[key + 'Error'] = repr(error)
    try:
        date = msg['date']
        when = None if date is None else date.datetime
        if when is not None:
            if when.tzinfo is None:
                when = when.replace(tzinfo=datetime.timezone.utc)
            when = when.astimezone(datetime.timezone.utc)
            out['date'] = when.strftime('%Y-%m-%dT%H:%M:%S+00:00')
        else:
            out['date'] = None
    except Exception as error:
        out['date'] = None
        out['dateError'] = repr(error)
    attachments = []
    try:
        named_parts(msg, attachments)
    except Exception as error:
        out['attachmentsError'] = repr(error)
    out['attachments'] = attachments
    return out


def main():
    for path in sys.argv[1:]:
        print(json.dumps(read(path), ensure_ascii=False))


if __name__ == '__main__':
    main()
