#!/usr/bin/python3
"""Reference SigV4 signer: prints the encoded path and botocore's signature.

Usage: botocore_sign.py < JSON, a list of objects; each holds method, host, key (raw object key,
path-style "bucket/key" allowed), query [[name, value]...], headers [[name,
value]...], body (optional), unsigned (bool), access, secret, token, region, service, date
("YYYYMMDDTHHMMSSZ"). The key is encoded the way botocore encodes S3 keys.
Prints two lines per object.
"""
import datetime
import json
import sys
import types

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(request):
    fixed = datetime.datetime.strptime(request["date"], "%Y%m%dT%H%M%SZ")

    class FixedClock(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

    botocore.auth.datetime = types.SimpleNamespace(datetime=FixedClock)
    path = "/" + percent_encode(request["key"], safe="/~")
    signed = AWSRequest(method=request["method"], url="https://" + request["host"] + path,
                        headers=dict(request["headers"]), params=dict(request["query"]),
                        data=request.get("body", "").encode())
    if request["unsigned"]:
        signed.context["client_config"] = types.SimpleNamespace(
            s3={"payload_signing_enabled": False})
    creds = Credentials(request["access"], request["secret"], request["token"] or None)
    signer_class = botocore.auth.S3SigV4Auth if request["service"] == "s3" else botocore.auth.SigV4Auth
    signer_class(creds, request["service"], request["region"]).add_auth(signed)
    print(path)
    print(signed.headers["Authorization"].rsplit("Signature=", 1)[1])


def main():
    for request in json.load(sys.stdin):
        sign(request)


if __name__ == "__main__":
    main()
