#!/usr/bin/python3
"""Runs a command tour with Debian's pymongo against a server and writes the driver's own record
of every command (command monitoring) as JSON lines. Against a server announcing wire version 3
pymongo speaks the legacy opcodes: OP_QUERY for commands and finds, OP_GET_MORE,
OP_KILL_CURSORS, and OP_INSERT / OP_UPDATE / OP_DELETE for unacknowledged writes.

  drive_pymongo.py --port P [--host 127.0.0.1|::1] [--compressors zlib,snappy] [--out record.jsonl]
"""
import argparse
import json
import sys

import pymongo
from pymongo import monitoring
from pymongo.write_concern import WriteConcern


class Recorder(monitoring.CommandListener):
    def __init__(self):
        self.records = []

    def _add(self, ev, kind, **extra):
        rec = {"event": kind, "requestId": ev.request_id & 0xFFFFFFFF, "commandName": ev.command_name}
        rec.update(extra)
        self.records.append(rec)

    def started(self, ev):
        self._add(ev, "started", databaseName=ev.database_name)

    def succeeded(self, ev):
        self._add(ev, "succeeded", durationMs=ev.duration_micros / 1000.0)

    def failed(self, ev):
        code = ev.failure.get("code") if isinstance(ev.failure, dict) else None
        self._add(ev, "failed", durationMs=ev.duration_micros / 1000.0, code=code)


def tour(client):
    db = client["legacy_app"]
    people = db["people"]
    db.command("ping")
    client.admin.command("buildinfo")
    try:
        people.drop()
    except pymongo.errors.PyMongoError:
        pass
    people.insert_many([{"_id": i, "name": "p%d" % i, "age": 20 + i} for i in range(10)])
    list(people.find({"age": {"$gte": 21}}).comment("app=old-app user=bob").batch_size(3))
    cur = people.find({}).batch_size(2)
    next(cur)
    cur.close()  # OP_KILL_CURSORS
    try:
        list(people.find({"age": {"$foo": 1}}))  # QueryFailure
    except pymongo.errors.PyMongoError:
        pass
    try:
        db.command("noSuchCommandHere")
    except pymongo.errors.PyMongoError:
        pass
    people.update_one({"_id": 1}, {"$set": {"age": 50}})
    people.count_documents({"age": {"$gt": 25}})
    people.distinct("name")
    people.find_one_and_update({"_id": 2}, {"$set": {"age": 60}})
    people.delete_many({"age": {"$lt": 22}})
    fast = people.with_options(write_concern=WriteConcern(w=0))
    fast.insert_one({"_id": 1000, "name": "unacknowledged"})  # OP_INSERT
    fast.update_one({"_id": 1000}, {"$set": {"name": "u2"}})  # OP_UPDATE
    fast.delete_one({"_id": 1000})  # OP_DELETE
    db.command("ping")  # makes sure the unacknowledged writes went out first


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--compressors", default="")
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    rec = Recorder()
    kw = {"event_listeners": [rec], "serverSelectionTimeoutMS": 10000, "directConnection": True}
    if a.compressors:
        kw["compressors"] = a.compressors
    host = "[%s]" % a.host if ":" in a.host else a.host
    client = pymongo.MongoClient("mongodb://%s:%d/" % (host, a.port), **kw)
    tour(client)
    client.close()
    text = "".join(json.dumps(r) + "\n" for r in rec.records)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
