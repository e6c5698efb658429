#!/usr/bin/env node
// A loopback stand-in for a MongoDB server, enough for real drivers to run real workloads
// against it: handshake with compression negotiation, CRUD on in-memory collections, cursors,
// legacy opcodes, error replies. Binds 127.0.0.1 and ::1 only.
//
//   node server.js --port P [--wire-version N]     prints "ready P" once listening
'use strict';

const net = require('net');
const zlib = require('zlib');
const { BSON, Long } = require('bson');
const snappy = require('snappy');
const zstd = require('@mongodb-js/zstd');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const PORT = Number(opt('--port', '0'));
const WIRE = Number(opt('--wire-version', '17'));

const OP_REPLY = 1, OP_UPDATE = 2001, OP_INSERT = 2002, OP_QUERY = 2004, OP_GET_MORE = 2005,
  OP_DELETE = 2006, OP_KILL_CURSORS = 2007, OP_COMPRESSED = 2012, OP_MSG = 2013;
const COMPRESSORS = { noop: 0, snappy: 1, zlib: 2, zstd: 3 };
const SUPPORTED = ['snappy', 'zlib', 'zstd'];

let nextReplyId = 1000;
let nextCursor = 7000000001n;
let nextConnId = 1;
const dbs = new Map();  // "db.coll" -> {docs: [], indexes: [{name, key, unique}]}
const cursors = new Map();  // id (string) -> {ns, docs, pos}

class CommandError extends Error {
  constructor(code, codeName, errmsg) { super(errmsg); this.code = code; this.codeName = codeName; }
}

function coll(ns, create) {
  if (!dbs.has(ns) && create) dbs.set(ns, { docs: [], indexes: [{ name: '_id_', key: { _id: 1 }, unique: true }] });
  return dbs.get(ns);
}

// ---- query matching and updates ----

const norm = (v) => (v instanceof Long ? v.toNumber() : (v && v._bsontype === 'Double' ? v.value : v));
function eq(a, b) {
  a = norm(a); b = norm(b);
  if (a && b && typeof a === 'object' && typeof b === 'object') return JSON.stringify(a) === JSON.stringify(b);
  return a === b;
}
function getPath(doc, path) {
  let v = doc;
  for (const p of path.split('.')) { if (v == null) return undefined; v = v[p]; }
  return v;
}
function matchValue(v, cond) {
  if (cond && typeof cond === 'object' && !Array.isArray(cond) && !(cond instanceof Long) &&
      Object.keys(cond).length > 0 && Object.keys(cond).every((k) => k.startsWith('$'))) {
    for (const [op, arg] of Object.entries(cond)) {
      const a = norm(arg), x = norm(v);
      switch (op) {
        case '$eq': if (!eq(v, arg)) return false; break;
        case '$ne': if (eq(v, arg)) return false; break;
        case '$gt': if (!(x > a)) return false; break;
        case '$gte': if (!(x >= a)) return false; break;
        case '$lt': if (!(x < a)) return false; break;
        case '$lte': if (!(x <= a)) return false; break;
        case '$in': if (!arg.some((e) => eq(v, e))) return false; break;
        case '$nin': if (arg.some((e) => eq(v, e))) return false; break;
        case '$exists': if ((v !== undefined) !== Boolean(a)) return false; break;
        default: throw new CommandError(2, 'BadValue', `unknown operator: ${op}`);
      }
    }
    return true;
  }
  if (Array.isArray(v) && !Array.isArray(cond)) return v.some((e) => eq(e, cond));
  return eq(v, cond);
}
function matches(doc, filter) {
  for (const [k, cond] of Object.entries(filter || {})) {
    if (k === '$and') { if (!cond.every((f) => matches(doc, f))) return false; continue; }
    if (k === '$or') { if (!cond.some((f) => matches(doc, f))) return false; continue; }
    if (k === '$comment') continue;
    if (k.startsWith('$')) throw new CommandError(2, 'BadValue', `unknown top level operator: ${k}`);
    if (!matchValue(getPath(doc, k), cond)) return false;
  }
  return true;
}
function applyUpdate(doc, u) {
  if (Array.isArray(u)) throw new CommandError(2, 'BadValue', 'pipeline updates are not supported');
  const keys = Object.keys(u);
  if (keys.length === 0 || !keys[0].startsWith('$')) {
    const id = doc._id;
    for (const k of Object.keys(doc)) delete doc[k];
    Object.assign(doc, u, { _id: id });
    return;
  }
  for (const [op, fields] of Object.entries(u)) {
    for (const [k, v] of Object.entries(fields)) {
      switch (op) {
        case '$set': doc[k] = v; break;
        case '$unset': delete doc[k]; break;
        case '$inc': doc[k] = (norm(doc[k]) || 0) + norm(v); break;
        case '$push': (doc[k] = doc[k] || []).push(v); break;
        default: throw new CommandError(2, 'BadValue', `Unknown modifier: ${op}`);
      }
    }
  }
}
function project(doc, projection) {
  if (!projection || Object.keys(projection).length === 0) return doc;
  const out = {};
  if (projection._id !== 0 && projection._id !== false) out._id = doc._id;
  for (const [k, v] of Object.entries(projection)) if (k !== '_id' && norm(v)) out[k] = doc[k];
  return out;
}
function sortDocs(docs, sort) {
  if (!sort) return docs;
  const keys = Object.entries(sort);
  return docs.slice().sort((a, b) => {
    for (const [k, dir] of keys) {
      const x = norm(getPath(a, k)), y = norm(getPath(b, k));
      if (x < y) return -norm(dir);
      if (x > y) return norm(dir);
    }
    return 0;
  });
}

// ---- writes ----

function uniqueViolation(c, doc, except) {
  for (const ix of c.indexes) {
    if (!ix.unique) continue;
    const fields = Object.keys(ix.key);
    if (c.docs.some((d) => d !== except && fields.every((f) => eq(getPath(d, f), getPath(doc, f))))) {
      return `E11000 duplicate key error collection index: ${ix.name}`;
    }
  }
  return null;
}
function insertDocs(ns, docs, ordered) {
  const c = coll(ns, true);
  const writeErrors = [];
  let n = 0;
  for (let i = 0; i < docs.length; i++) {
    const d = docs[i];
    if (d._id === undefined) d._id = new (require('bson').ObjectId)();
    const dup = uniqueViolation(c, d, null);
    if (dup) {
      writeErrors.push({ index: i, code: 11000, errmsg: dup });
      if (ordered !== false) break;
      continue;
    }
    c.docs.push(d);
    n++;
  }
  return { n, writeErrors };
}
function updateDocs(ns, updates) {
  const c = coll(ns, true);
  let n = 0, nModified = 0;
  const upserted = [];
  updates.forEach((u, index) => {
    const hits = c.docs.filter((d) => matches(d, u.q));
    const targets = u.multi ? hits : hits.slice(0, 1);
    if (targets.length === 0 && u.upsert) {
      const d = {};
      for (const [k, v] of Object.entries(u.q || {})) if (!k.startsWith('$') && (typeof v !== 'object' || v === null)) d[k] = v;
      applyUpdate(d, u.u);
      if (d._id === undefined) d._id = new (require('bson').ObjectId)();
      c.docs.push(d);
      upserted.push({ index, _id: d._id });
      n++;
      return;
    }
    for (const d of targets) { applyUpdate(d, u.u); n++; nModified++; }
  });
  return { n, nModified, upserted };
}
function deleteDocs(ns, deletes) {
  const c = coll(ns, false);
  let n = 0;
  if (!c) return { n };
  for (const del of deletes) {
    const limit = norm(del.limit);
    for (let i = 0; i < c.docs.length;) {
      if (matches(c.docs[i], del.q)) { c.docs.splice(i, 1); n++; if (limit === 1) break; } else i++;
    }
  }
  return { n };
}

// ---- cursors ----

function openCursor(ns, docs, batchSize) {
  const size = batchSize > 0 ? batchSize : 101;
  const first = docs.slice(0, size);
  if (docs.length <= size) return { id: 0n, first };
  const id = nextCursor++;
  cursors.set(String(id), { ns, docs, pos: size });
  return { id, first };
}
function moreFromCursor(id, batchSize) {
  const cur = cursors.get(String(id));
  if (!cur) throw new CommandError(43, 'CursorNotFound', `cursor id ${id} not found`);
  const size = batchSize > 0 ? batchSize : 101;
  const batch = cur.docs.slice(cur.pos, cur.pos + size);
  cur.pos += batch.length;
  let outId = BigInt(id);
  if (cur.pos >= cur.docs.length) { cursors.delete(String(id)); outId = 0n; }
  return { id: outId, ns: cur.ns, batch };
}
const cursorDoc = (id, ns, key, batch) => ({ cursor: { id: Long.fromBigInt(id), ns, [key]: batch }, ok: 1 });

// ---- commands ----

function handshake(cmd, conn) {
  if (Array.isArray(cmd.compression) && conn.compressor === undefined) {
    conn.compressor = cmd.compression.find((c) => SUPPORTED.includes(c)) || null;
  }
  const reply = {
    ismaster: true, helloOk: true, isWritablePrimary: true,
    maxBsonObjectSize: 16777216, maxMessageSizeBytes: 48000000, maxWriteBatchSize: 100000,
    localTime: new Date(), logicalSessionTimeoutMinutes: 30, connectionId: conn.id,
    minWireVersion: 0, maxWireVersion: WIRE, readOnly: false, ok: 1,
  };
  if (conn.compressor) reply.compression = [conn.compressor];
  return reply;
}

function runCommand(db, cmd, conn) {
  const name = Object.keys(cmd)[0];
  const arg = cmd[name];
  const ns = `${db}.${arg}`;
  switch (name.toLowerCase()) {
    case 'ismaster': case 'hello': return handshake(cmd, conn);
    case 'ping': return { ok: 1 };
    case 'buildinfo': return { version: '7.0.0', versionArray: [7, 0, 0, 0], maxBsonObjectSize: 16777216, ok: 1 };
    case 'endsessions': return { ok: 1 };
    case 'getlasterror': return { n: conn.lastN || 0, err: null, ok: 1 };
    case 'drop': {
      if (!dbs.delete(ns)) throw new CommandError(26, 'NamespaceNotFound', 'ns not found');
      return { ns, nIndexesWas: 1, ok: 1 };
    }
    case 'create': coll(ns, true); return { ok: 1 };
    case 'insert': {
      const r = insertDocs(ns, cmd.documents || [], cmd.ordered);
      const out = { n: r.n, ok: 1 };
      if (r.writeErrors.length) out.writeErrors = r.writeErrors;
      return out;
    }
    case 'update': {
      const r = updateDocs(ns, cmd.updates || []);
      const out = { n: r.n, nModified: r.nModified, ok: 1 };
      if (r.upserted.length) out.upserted = r.upserted;
      return out;
    }
    case 'delete': return { n: deleteDocs(ns, cmd.deletes || []).n, ok: 1 };
    case 'find': {
      const c = coll(ns, false);
      let docs = c ? c.docs.filter((d) => matches(d, cmd.filter)) : [];
      docs = sortDocs(docs, cmd.sort).slice(norm(cmd.skip) || 0);
      if (norm(cmd.limit)) docs = docs.slice(0, Math.abs(norm(cmd.limit)));
      docs = docs.map((d) => project(d, cmd.projection));
      const { id, first } = openCursor(ns, docs, norm(cmd.batchSize));
      return cursorDoc(id, ns, 'firstBatch', first);
    }
    case 'getmore': {
      const r = moreFromCursor(BigInt(arg.toString()), norm(cmd.batchSize));
      return cursorDoc(r.id, r.ns, 'nextBatch', r.batch);
    }
    case 'killcursors': {
      const killed = [];
      for (const id of cmd.cursors || []) if (cursors.delete(id.toString())) killed.push(id);
      return { cursorsKilled: killed, cursorsNotFound: [], cursorsAlive: [], cursorsUnknown: [], ok: 1 };
    }
    case 'count': {
      const c = coll(ns, false);
      return { n: c ? c.docs.filter((d) => matches(d, cmd.query)).length : 0, ok: 1 };
    }
    case 'distinct': {
      const c = coll(ns, false);
      const seen = [];
      for (const d of c ? c.docs.filter((x) => matches(x, cmd.query)) : []) {
        const v = getPath(d, cmd.key);
        if (v !== undefined && !seen.some((s) => eq(s, v))) seen.push(v);
      }
      return { values: seen, ok: 1 };
    }
    case 'aggregate': {
      const c = coll(ns, false);
      let docs = c ? c.docs.slice() : [];
      for (const stage of cmd.pipeline || []) {
        const [op, spec] = Object.entries(stage)[0];
        if (op === '$match') docs = docs.filter((d) => matches(d, spec));
        else if (op === '$limit') docs = docs.slice(0, norm(spec));
        else if (op === '$skip') docs = docs.slice(norm(spec));
        else if (op === '$sort') docs = sortDocs(docs, spec);
        else if (op === '$count') docs = [{ [spec]: docs.length }];
        else if (op === '$project') docs = docs.map((d) => project(d, spec));
        else if (op === '$group') {
          const groups = new Map();
          for (const d of docs) {
            const key = typeof spec._id === 'string' && spec._id.startsWith('$') ? getPath(d, spec._id.slice(1)) : spec._id;
            const k = JSON.stringify(key);
            if (!groups.has(k)) groups.set(k, { _id: key, n: 0 });
            groups.get(k).n++;
          }
          docs = [...groups.values()];
        } else throw new CommandError(40324, 'Location40324', `Unrecognized pipeline stage name: '${op}'`);
      }
      const batch = cmd.cursor ? norm(cmd.cursor.batchSize) : 0;
      const { id, first } = openCursor(ns, docs, batch);
      return cursorDoc(id, ns, 'firstBatch', first);
    }
    case 'findandmodify': {
      const c = coll(ns, true);
      const d = sortDocs(c.docs.filter((x) => matches(x, cmd.query)), cmd.sort)[0];
      if (!d) return { lastErrorObject: { n: 0, updatedExisting: false }, value: null, ok: 1 };
      const before = { ...d };
      if (cmd.remove) c.docs.splice(c.docs.indexOf(d), 1); else applyUpdate(d, cmd.update);
      return { lastErrorObject: { n: 1, updatedExisting: !cmd.remove }, value: cmd.new ? d : before, ok: 1 };
    }
    case 'createindexes': {
      const c = coll(ns, true);
      for (const ix of cmd.indexes || []) {
        const same = c.indexes.find((x) => x.name === ix.name);
        if (same && JSON.stringify(same.key) !== JSON.stringify(ix.key)) {
          throw new CommandError(86, 'IndexKeySpecsConflict', `An existing index has the same name as the requested index: ${ix.name}`);
        }
        if (!same) c.indexes.push({ name: ix.name, key: ix.key, unique: Boolean(ix.unique) });
      }
      return { numIndexesAfter: c.indexes.length, ok: 1 };
    }
    case 'listindexes': {
      const c = coll(ns, false);
      if (!c) throw new CommandError(26, 'NamespaceNotFound', `ns does not exist: ${ns}`);
      return cursorDoc(0n, ns, 'firstBatch', c.indexes.map((ix) => ({ v: 2, key: ix.key, name: ix.name })));
    }
    case 'dropindexes': {
      const c = coll(ns, false);
      if (!c) throw new CommandError(26, 'NamespaceNotFound', 'ns not found');
      c.indexes = c.indexes.filter((ix) => ix.name === '_id_' || (arg !== '*' && cmd.index !== '*' && ix.name !== cmd.index));
      return { ok: 1 };
    }
    case 'listcollections': {
      const names = [...dbs.keys()].filter((k) => k.startsWith(`${db}.`)).map((k) => ({ name: k.slice(db.length + 1), type: 'collection' }));
      return cursorDoc(0n, `${db}.$cmd.listCollections`, 'firstBatch', names);
    }
    default:
      throw new CommandError(59, 'CommandNotFound', `no such command: '${name}'`);
  }
}

function safeRun(db, cmd, conn) {
  try {
    return runCommand(db, cmd, conn);
  } catch (e) {
    if (e instanceof CommandError) return { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
    return { ok: 0, errmsg: String(e && e.message), code: 8, codeName: 'UnknownError' };
  }
}

// ---- wire ----

function header(len, reqId, rspTo, op) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(len, 0); h.writeInt32LE(reqId, 4); h.writeInt32LE(rspTo | 0, 8); h.writeInt32LE(op, 12);
  return h;
}
async function compress(name, body) {
  if (name === 'snappy') return snappy.compressSync(body);
  if (name === 'zlib') return zlib.deflateSync(body);
  if (name === 'zstd') return zstd.compress(body);
  return body;
}
async function decompress(id, body, size) {
  if (id === 0) return body;
  if (id === 1) return snappy.uncompressSync(body, { asBuffer: true });
  if (id === 2) return zlib.inflateSync(body);
  if (id === 3) return zstd.decompress(body);
  throw new Error(`unknown compressor ${id} (${size} bytes)`);
}
async function send(conn, op, rspTo, body, compressor) {
  const reqId = nextReplyId++;
  let msg;
  if (compressor) {
    const packed = await compress(compressor, body);
    const env = Buffer.alloc(9);
    env.writeInt32LE(op, 0); env.writeInt32LE(body.length, 4); env.writeUInt8(COMPRESSORS[compressor], 8);
    msg = Buffer.concat([header(16 + 9 + packed.length, reqId, rspTo, OP_COMPRESSED), env, packed]);
  } else {
    msg = Buffer.concat([header(16 + body.length, reqId, rspTo, op), body]);
  }
  if (!conn.socket.destroyed) conn.socket.write(msg);
}
function opReplyBody(docs, cursorId = 0n, flags = 0) {
  const h = Buffer.alloc(20);
  h.writeInt32LE(flags, 0); h.writeBigInt64LE(BigInt(cursorId), 4); h.writeInt32LE(0, 12); h.writeInt32LE(docs.length, 16);
  return Buffer.concat([h, ...docs.map((d) => BSON.serialize(d))]);
}
function cstring(buf, at) {
  const end = buf.indexOf(0, at);
  return [buf.toString('utf8', at, end), end + 1];
}

async function handleMessage(conn, op, reqId, body, compressor) {
  // Handshakes are never compressed: the client cannot know the compressor yet.
  if (op === OP_MSG) {
    const flags = body.readUInt32LE(0);
    const end = (flags & 1) ? body.length - 4 : body.length;
    let cmd = null;
    for (let at = 4; at < end;) {
      const kind = body[at++];
      if (kind === 0) {
        const len = body.readInt32LE(at);
        cmd = BSON.deserialize(body.subarray(at, at + len), { promoteLongs: false });
        at += len;
      } else {
        const size = body.readInt32LE(at);
        const [ident, docsAt] = cstring(body, at + 4);
        const docs = [];
        for (let p = docsAt; p < at + size;) {
          const len = body.readInt32LE(p);
          docs.push(BSON.deserialize(body.subarray(p, p + len), { promoteLongs: false }));
          p += len;
        }
        cmd[ident] = docs;
        at += size;
      }
    }
    const reply = safeRun(cmd.$db, cmd, conn);
    if (flags & 2) return;  // moreToCome: the client wants no answer
    const isHandshake = /^(hello|ismaster)$/i.test(Object.keys(cmd)[0]);
    const out = Buffer.concat([Buffer.alloc(5), BSON.serialize(reply)]);
    await send(conn, OP_MSG, reqId, out, isHandshake ? null : compressor);
  } else if (op === OP_QUERY) {
    const [ns, at] = cstring(body, 4);
    const skip = body.readInt32LE(at), ret = body.readInt32LE(at + 4);
    const qlen = body.readInt32LE(at + 8);
    let q = BSON.deserialize(body.subarray(at + 8, at + 8 + qlen), { promoteLongs: false });
    const dot = ns.indexOf('.');
    const db = ns.slice(0, dot), collName = ns.slice(dot + 1);
    if (collName === '$cmd') {
      if (q.$query) q = q.$query;
      const isHandshake = /^(hello|ismaster)$/i.test(Object.keys(q)[0]);
      await send(conn, OP_REPLY, reqId, opReplyBody([safeRun(db, q, conn)]), isHandshake ? null : compressor);
      return;
    }
    const filter = q.$query || q;
    try {
      const c = coll(ns, false);
      const docs = c ? c.docs.filter((d) => matches(d, filter)).slice(skip) : [];
      const { id, first } = openCursor(ns, docs, Math.abs(ret));
      await send(conn, OP_REPLY, reqId, opReplyBody(first, id), compressor);
    } catch (e) {
      const err = { $err: e.message, code: e.code || 8, ok: 0 };
      await send(conn, OP_REPLY, reqId, opReplyBody([err], 0n, 2), compressor);
    }
  } else if (op === OP_GET_MORE) {
    const [, at] = cstring(body, 4);
    const ret = body.readInt32LE(at);
    const id = body.readBigInt64LE(at + 4);
    try {
      const r = moreFromCursor(id, ret);
      await send(conn, OP_REPLY, reqId, opReplyBody(r.batch, r.id), compressor);
    } catch (e) {
      await send(conn, OP_REPLY, reqId, opReplyBody([], 0n, 1), compressor);
    }
  } else if (op === OP_KILL_CURSORS) {
    const n = body.readInt32LE(4);
    for (let i = 0; i < n; i++) cursors.delete(String(body.readBigInt64LE(8 + 8 * i)));
  } else if (op === OP_INSERT) {
    const [ns, at] = cstring(body, 4);
    const docs = [];
    for (let p = at; p < body.length;) {
      const len = body.readInt32LE(p);
      docs.push(BSON.deserialize(body.subarray(p, p + len)));
      p += len;
    }
    conn.lastN = insertDocs(ns, docs, !(body.readInt32LE(0) & 1)).n;
  } else if (op === OP_UPDATE) {
    const [ns, at] = cstring(body, 4);
    const flags = body.readInt32LE(at);
    const slen = body.readInt32LE(at + 4);
    const q = BSON.deserialize(body.subarray(at + 4, at + 4 + slen));
    const u = BSON.deserialize(body.subarray(at + 4 + slen));
    conn.lastN = updateDocs(ns, [{ q, u, upsert: Boolean(flags & 1), multi: Boolean(flags & 2) }]).n;
  } else if (op === OP_DELETE) {
    const [ns, at] = cstring(body, 4);
    const flags = body.readInt32LE(at);
    const q = BSON.deserialize(body.subarray(at + 4));
    conn.lastN = deleteDocs(ns, [{ q, limit: (flags & 1) ? 1 : 0 }]).n;
  }
}

async function onData(conn, chunk) {
  conn.buf = Buffer.concat([conn.buf, chunk]);
  while (conn.buf.length >= 16) {
    const len = conn.buf.readInt32LE(0);
    if (len < 16 || len > 48000000) { conn.socket.destroy(); return; }
    if (conn.buf.length < len) return;
    const msg = conn.buf.subarray(0, len);
    conn.buf = conn.buf.subarray(len);
    let op = msg.readInt32LE(12);
    const reqId = msg.readInt32LE(4);
    let body = msg.subarray(16);
    let compressor = null;
    if (op === OP_COMPRESSED) {
      const id = body.readUInt8(8);
      compressor = Object.keys(COMPRESSORS).find((k) => COMPRESSORS[k] === id);
      const size = body.readInt32LE(4);
      op = body.readInt32LE(0);
      body = await decompress(id, body.subarray(9), size);
      if (compressor === 'noop') compressor = null;
    }
    await handleMessage(conn, op, reqId, body, compressor);
  }
}

function serve(host) {
  const server = net.createServer((socket) => {
    socket.setNoDelay(true);
    const conn = { id: nextConnId++, socket, buf: Buffer.alloc(0), compressor: undefined };
    // Messages of one connection are answered in order.
    let chain = Promise.resolve();
    socket.on('data', (chunk) => {
      chain = chain.then(() => onData(conn, chunk)).catch((e) => {
        process.stderr.write(`connection ${conn.id}: ${e.stack}\n`);
        socket.destroy();
      });
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(PORT, host, () => resolve(server));
  });
}

(async () => {
  const first = await serve('127.0.0.1');
  const port = first.address().port;
  if (PORT === 0) throw new Error('--port is required so both addresses share it');
  await serve('::1');
  process.stdout.write(`ready ${port}\n`);
})().catch((e) => {
  process.stderr.write(`${e.stack}\n`);
  process.exit(1);
});
process.on('SIGTERM', () => process.exit(0));
