#!/usr/bin/env node
// Runs a command tour with the official Node.js driver against a server and writes the driver's
// own record of every command (command monitoring) as JSON lines.
//
//   node drive_node.js --port P [--host 127.0.0.1|::1] [--compressors zstd,snappy,zlib]
//                      [--out record.jsonl] [--workers N] [--rounds N]
'use strict';

const fs = require('fs');
const { MongoClient, Long } = require('mongodb');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const PORT = Number(opt('--port', '27017'));
const HOST = opt('--host', '127.0.0.1');
const COMPRESSORS = opt('--compressors', '');
const OUT = opt('--out', '');
const WORKERS = Number(opt('--workers', '1'));
const ROUNDS = Number(opt('--rounds', '1'));

const records = [];
function record(ev, kind) {
  const r = {
    event: kind, requestId: ev.requestId, commandName: ev.commandName, databaseName: ev.databaseName,
    address: ev.address,
  };
  if (kind !== 'started') r.durationMs = ev.duration;
  if (kind === 'failed') {
    r.code = ev.failure && ev.failure.code;
    r.codeName = ev.failure && ev.failure.codeName;
  }
  records.push(r);
}

async function tour(client, tag) {
  const db = client.db(`shop_${tag}`);
  const orders = db.collection('orders');
  await db.command({ ping: 1 });
  await client.db('admin').command({ buildInfo: 1 });
  await orders.drop().catch(() => {});  // the first drop fails: the collection does not exist yet
  await orders.insertMany(Array.from({ length: 12 }, (_, i) => ({ _id: i, sku: `s${i}`, qty: i, city: i % 3 ? 'a' : 'b' })),
    { comment: `app=${tag} user=bob` });
  await orders.insertMany([{ _id: 1 }, { _id: 100 }], { ordered: true }).catch(() => {});  // duplicate key
  await orders.createIndex({ city: 1, qty: -1 }, { name: 'city_qty' });
  await orders.createIndex({ sku: 1 }, { name: 'city_qty' }).catch(() => {});  // name conflict
  for await (const d of orders.find({ qty: { $gte: 2 } }, { batchSize: 3, comment: { app: tag, user: 'carol' } })) void d;
  const abandoned = orders.find({}, { batchSize: 2 });
  await abandoned.next();
  await abandoned.close();  // killCursors
  await orders.find({ qty: { $foo: 1 } }).toArray().catch(() => {});  // BadValue
  await db.command({ getMore: Long.fromNumber(424242), collection: 'orders' }).catch(() => {});  // CursorNotFound
  await db.command({ definitelyNotACommand: 1 }).catch(() => {});  // CommandNotFound
  await orders.updateOne({ _id: 500 }, { $set: { qty: 5 } }, { upsert: true });
  await orders.updateMany({ city: 'a' }, { $inc: { qty: 1 } });
  await orders.aggregate([{ $match: { qty: { $gt: 1 } } }, { $group: { _id: '$city', n: { $sum: 1 } } }]).toArray();
  await orders.countDocuments({ city: 'b' });
  await orders.distinct('city');
  await orders.findOneAndUpdate({ _id: 3 }, { $set: { qty: 30 } });
  await orders.deleteMany({ qty: { $lt: 2 } });
  await orders.insertOne({ note: 'fire and forget' }, { writeConcern: { w: 0 } });  // moreToCome, no reply
  await db.listCollections().toArray();
  await orders.indexes();
  await db.collection('missing').indexes().catch(() => {});  // NamespaceNotFound
  await orders.dropIndexes();
}

(async () => {
  const url = `mongodb://${HOST.includes(':') ? `[${HOST}]` : HOST}:${PORT}/?directConnection=true`;
  const options = { monitorCommands: true, serverSelectionTimeoutMS: 10000, maxPoolSize: Math.max(WORKERS, 1) };
  if (COMPRESSORS) options.compressors = COMPRESSORS.split(',');
  const client = new MongoClient(url, options);
  client.on('commandStarted', (ev) => record(ev, 'started'));
  client.on('commandSucceeded', (ev) => record(ev, 'succeeded'));
  client.on('commandFailed', (ev) => record(ev, 'failed'));
  await client.connect();
  for (let r = 0; r < ROUNDS; r++) {
    await Promise.all(Array.from({ length: WORKERS }, (_, w) => tour(client, `w${w}_r${r}`)));
  }
  await client.close();
  const text = records.map((r) => JSON.stringify(r)).join('\n') + '\n';
  if (OUT) fs.writeFileSync(OUT, text); else process.stdout.write(text);
})().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
