// A Matrix client on Element's own client code (matrix-js-sdk and its Rust
// crypto, written by nobody here): the receiving side the Synapse tests
// judge roomcast's posts by, and a sender of encrypted messages that shows
// the homeserver's encryption plumbing works. One JSON object (argv[2], or
// standard input) says what to do; each result is one JSON line on standard
// output; the SDK's own chatter goes to standard error.
//
// {
//   "homeserver": "http://127.0.0.1:PORT",    loopback only: anything else is refused
//   "user": "alice", "password": "...",
//   "store": "/folder",         keeps the login and the device's crypto store between
//                               two uses; without it each use is a new device
//   "crossSigning": true,       set up cross-signing keys for the account and sign this device
//   "createRoom": {"encrypted": true, "invite": ["@bob:localhost"]},
//   "join": ["!room:localhost"],
//   "send": [{"room": "!room:localhost", "content": {...}}],
//   "await": {"room": "!room:localhost", "sender": "@bot:localhost", "count": 2, "timeoutMs": 60000,
//             "after": "$event"}     only events after this one; without "room", the room it made
// }
//
// Lines: {"ready": {"user", "device", "crossSigning"}} once logged in, synced,
// joined and with its device and one-time keys on the server; {"room": ID}
// for a room it made; {"sent": EVENT_ID} for each send; then one
// {"event": {...}} for each awaited event, in the room's order. Exit status
// 0 when done, 2 on a timeout, 1 on any other failure, each with one line on
// standard error that says why.
import fs from "node:fs";
import path from "node:path";
import v8 from "node:v8";

// The SDK and its crypto log through console; standard output is for the
// JSON lines alone, and standard error gets the warnings (everything with
// ELEMENT_CLIENT_DEBUG set).
const debug = Boolean(process.env.ELEMENT_CLIENT_DEBUG);
for (const level of ["log", "info", "debug", "warn", "error", "trace"]) {
  const shown = debug || level === "warn" || level === "error";
  console[level] = shown ? (...args) => process.stderr.write(args.map(String).join(" ") + "\n") : () => {};
}

const emit = (object) => process.stdout.write(JSON.stringify(object) + "\n");
const fail = (status, text) => {
  process.stderr.write("element client: " + text + "\n");
  process.exit(status);
};
process.on("uncaughtException", (e) => fail(1, e?.stack ?? String(e)));
process.on("unhandledRejection", (e) => fail(1, e?.stack ?? String(e)));

const readConfig = () => {
  const text = process.argv[2] ?? fs.readFileSync(0, "utf8");
  try {
    return JSON.parse(text);
  } catch (e) {
    fail(1, "the configuration is not JSON: " + e.message);
  }
};

const config = readConfig();
for (const field of ["homeserver", "user", "password"])
  if (typeof config[field] !== "string" || !config[field]) fail(1, `"${field}" is missing`);

// The tests have no network but loopback: every request the SDK makes goes
// through this, and one to anywhere else ends the run, so that a test never
// waits on an address that cannot answer.
const loopback = new Set(["127.0.0.1", "[::1]", "localhost"]);
if (!loopback.has(new URL(config.homeserver).hostname)) fail(1, "the homeserver is not on loopback: " + config.homeserver);
const guardedFetch = (resource, options) => {
  const url = new URL(resource instanceof Request ? resource.url : String(resource));
  if (!loopback.has(url.hostname)) fail(1, "the SDK tried to reach " + url.origin);
  return fetch(resource, options);
};

// The Rust crypto keeps its store in IndexedDB; under Node that is
// fake-indexeddb, in memory, which this saves to the store folder at the
// end and loads again at the start (every database, store, index and record
// as the structured clone that IndexedDB itself keeps).
const requestDone = (request) =>
  new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });

const saveDatabases = async (file) => {
  const saved = [];
  for (const { name, version } of await indexedDB.databases()) {
    const db = await requestDone(indexedDB.open(name, version));
    const stores = [];
    for (const storeName of db.objectStoreNames) {
      const store = db.transaction(storeName, "readonly").objectStore(storeName);
      const indexes = [...store.indexNames].map((indexName) => {
        const index = store.index(indexName);
        return { name: indexName, keyPath: index.keyPath, unique: index.unique, multiEntry: index.multiEntry };
      });
      const keys = await requestDone(store.getAllKeys());
      const values = await requestDone(store.getAll());
      stores.push({ name: storeName, keyPath: store.keyPath, autoIncrement: store.autoIncrement, indexes, keys, values });
    }
    db.close();
    saved.push({ name, version, stores });
  }
  fs.writeFileSync(file, v8.serialize(saved));
};

const loadDatabases = async (file) => {
  if (!fs.existsSync(file)) return;
  for (const { name, version, stores } of v8.deserialize(fs.readFileSync(file))) {
    const opening = indexedDB.open(name, version);
    opening.onupgradeneeded = () => {
      for (const s of stores) {
        const store = opening.result.createObjectStore(s.name, { keyPath: s.keyPath, autoIncrement: s.autoIncrement });
        for (const i of s.indexes) store.createIndex(i.name, i.keyPath, { unique: i.unique, multiEntry: i.multiEntry });
      }
    };
    const db = await requestDone(opening);
    for (const s of stores) {
      const transaction = db.transaction(s.name, "readwrite");
      const store = transaction.objectStore(s.name);
      s.values.forEach((value, i) => (s.keyPath === null ? store.put(value, s.keys[i]) : store.put(value)));
      await new Promise((resolve, reject) => {
        transaction.oncomplete = resolve;
        transaction.onerror = () => reject(transaction.error);
      });
    }
    db.close();
  }
};

if (config.store) {
  await import("fake-indexeddb/auto");
  fs.mkdirSync(config.store, { recursive: true });
  await loadDatabases(path.join(config.store, "indexeddb.v8"));
}

const sdk = await import("matrix-js-sdk");
const { logger } = await import("matrix-js-sdk/lib/logger.js");
const { EventShieldReason } = await import("matrix-js-sdk/lib/crypto-api/index.js");
logger.setLevel(debug ? "debug" : "warn");

const userId = config.user.startsWith("@") ? config.user : `@${config.user}:localhost`;
const localpart = userId.slice(1, userId.indexOf(":"));

// A login of its own for each use (a new device), unless the store folder
// holds one from before.
const sessionFile = config.store ? path.join(config.store, "session.json") : null;
let session = sessionFile && fs.existsSync(sessionFile) ? JSON.parse(fs.readFileSync(sessionFile, "utf8")) : null;
if (!session) {
  const anonymous = sdk.createClient({ baseUrl: config.homeserver, fetchFn: guardedFetch });
  const started = Date.now();
  for (;;) {
    try {
      const answer = await anonymous.loginRequest({
        type: "m.login.password",
        identifier: { type: "m.id.user", user: localpart },
        password: config.password,
        initial_device_display_name: "roomcast test client",
      });
      session = { userId: answer.user_id, deviceId: answer.device_id, accessToken: answer.access_token };
      break;
    } catch (e) {
      // Synapse limits logins per address; wait as told, for a while.
      if (e.errcode === "M_LIMIT_EXCEEDED" && Date.now() - started < 60000) {
        await new Promise((resolve) => setTimeout(resolve, e.data?.retry_after_ms ?? 1000));
        continue;
      }
      fail(1, `login of ${localpart} failed: ${e.message}`);
    }
  }
  if (sessionFile) fs.writeFileSync(sessionFile, JSON.stringify(session));
}

const client = sdk.createClient({
  baseUrl: config.homeserver,
  fetchFn: guardedFetch,
  userId: session.userId,
  deviceId: session.deviceId,
  accessToken: session.accessToken,
});
await client.initRustCrypto({ useIndexedDB: Boolean(config.store) });
const crypto = client.getCrypto();

const synced = new Promise((resolve, reject) => {
  client.on(sdk.ClientEvent.Sync, (state, _previous, data) => {
    if (state === "PREPARED" || state === "SYNCING") resolve();
    if (state === "ERROR") reject(new Error("sync failed: " + (data?.error?.message ?? "unknown")));
  });
});

// Every timeline event from the awaited sender in the awaited room, in the
// order the room has them (the first sync's and later ones alike).
const awaited = config.await;
const seen = [];
const seenIds = new Set();
let afterSeen = false;
let wake = () => {};
if (awaited) {
  client.on(sdk.RoomEvent.Timeline, (event, room) => {
    if (!room || room.roomId !== awaited.room || event.getSender() !== awaited.sender) return;
    if (event.isState() || seenIds.has(event.getId())) return;
    // Those up to the one named "after" are what an earlier use read.
    if (awaited.after && !afterSeen) {
      afterSeen = event.getId() === awaited.after;
      return;
    }
    seenIds.add(event.getId());
    const entry = { event, arrived: Date.now(), tried: !event.isEncrypted() };
    seen.push(entry);
    event.on(sdk.MatrixEventEvent.Decrypted, () => wake());
    // The SDK decrypts timeline events in the background; this waits for
    // its first attempt (a key that comes later makes another).
    if (!entry.tried)
      client.decryptEventIfNeeded(event).finally(() => {
        entry.tried = true;
        wake();
      });
    wake();
  });
}

await client.startClient({ initialSyncLimit: 100 });
await synced;

// Cross-signing for the account: the first upload of its keys goes without
// interactive authentication where the server allows it; otherwise with the
// password. "crossSigning" in the ready line says which it took.
let crossSigning = null;
if (config.crossSigning && (await crypto.isCrossSigningReady())) {
  crossSigning = "set up before";
} else if (config.crossSigning) {
  crossSigning = "uploaded without interactive authentication";
  await crypto.bootstrapCrossSigning({
    authUploadDeviceSigningKeys: async (makeRequest) => {
      try {
        await makeRequest(null);
      } catch (e) {
        if (e.httpStatus !== 401 || !e.data?.session) throw e;
        crossSigning = "uploaded with the password (the server asked for interactive authentication)";
        await makeRequest({
          type: "m.login.password",
          identifier: { type: "m.id.user", user: localpart },
          password: config.password,
          session: e.data.session,
        });
      }
    },
  });
  if (!(await crypto.isCrossSigningReady())) fail(1, "cross-signing is not ready after its setup");
}

if (config.createRoom) {
  const options = { preset: config.createRoom.preset ?? "private_chat", invite: config.createRoom.invite ?? [] };
  if (config.createRoom.encrypted)
    options.initial_state = [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }];
  const { room_id: roomId } = await client.createRoom(options);
  if (awaited && !awaited.room) awaited.room = roomId;
  emit({ room: roomId });
}
for (const room of config.join ?? []) await client.joinRoom(room);

// The server must hold this device's keys and one-time keys before "ready",
// since whoever encrypts next asks the server for them.
const keysDeadline = Date.now() + 30000;
for (;;) {
  const query = await client.http.authedRequest("POST", "/keys/query", undefined, { device_keys: { [session.userId]: [] } });
  const counts = await client.http.authedRequest("POST", "/keys/upload", undefined, {});
  if (query.device_keys?.[session.userId]?.[session.deviceId] && (counts.one_time_key_counts?.signed_curve25519 ?? 0) > 0) break;
  if (Date.now() > keysDeadline) fail(1, "the device's keys did not reach the server within 30 s");
  await new Promise((resolve) => setTimeout(resolve, 100));
}
emit({ ready: { user: session.userId, device: session.deviceId, crossSigning } });

// The SDK encrypts for a room only once its sync shows us joined and the
// room's encryption state read: a send before that would fail or, in a room
// it does not yet know as encrypted, go in the clear.
const roomReady = async (roomId) => {
  const deadline = Date.now() + 30000;
  for (;;) {
    const room = client.getRoom(roomId);
    if (room?.getMyMembership() === "join" && (!room.hasEncryptionStateEvent() || (await crypto.isEncryptionEnabledInRoom(roomId))))
      return;
    if (Date.now() > deadline) fail(1, `the client did not see itself joined to ${roomId} within 30 s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};

for (const { room, content } of config.send ?? []) {
  await roomReady(room);
  const { event_id: eventId } = await client.sendEvent(room, "m.room.message", content);
  emit({ sent: eventId });
}

// What the receiving crypto says about an event and the device that sent it.
const shieldName = (colour) => ["none", "grey", "red"][colour] ?? String(colour);
const describe = async (event) => {
  const out = {
    id: event.getId(),
    type: event.getType(),
    wireType: event.getWireType(),
    encrypted: event.isEncrypted(),
    content: event.getContent(),
    wireContent: event.getWireContent(),
    decryptionError: event.isDecryptionFailure() ? String(event.decryptionFailureReason) : null,
  };
  if (!event.isEncrypted()) return out;
  const info = await crypto.getEncryptionInfoForEvent(event);
  out.shield = info ? shieldName(info.shieldColour) : null;
  out.shieldReason = info?.shieldReason == null ? null : EventShieldReason[info.shieldReason] ?? String(info.shieldReason);
  // The sending device: the one whose curve25519 key the Megolm session came with.
  const senderKey = event.getSenderKey();
  const devices = (await crypto.getUserDeviceInfo([event.getSender()], true)).get(event.getSender()) ?? new Map();
  const device = [...devices.values()].find((d) => senderKey && d.getIdentityKey() === senderKey);
  out.senderDevice = device?.deviceId ?? null;
  if (device) {
    const status = await crypto.getDeviceVerificationStatus(event.getSender(), device.deviceId);
    out.deviceVerification = status && {
      signedByOwner: status.signedByOwner,
      crossSigningVerified: status.crossSigningVerified,
      localVerified: status.localVerified,
      verified: status.isVerified(),
    };
  }
  return out;
};

let status = 0;
if (awaited) {
  const count = awaited.count ?? 1;
  const deadline = Date.now() + (awaited.timeoutMs ?? 60000);
  // A key can arrive after its message: an undecryptable event is held for
  // a while before it is printed with its error.
  const graceMs = awaited.decryptionGraceMs ?? 10000;
  let printed = 0;
  for (;;) {
    while (printed < seen.length && printed < count) {
      const { event, arrived, tried } = seen[printed];
      const decrypted = !event.isEncrypted() || event.getClearContent() !== null;
      if (!tried || event.isBeingDecrypted() || (!decrypted && Date.now() - arrived < graceMs)) break;
      emit({ event: await describe(event) });
      ++printed;
    }
    if (printed >= count) break;
    const left = deadline - Date.now();
    if (left <= 0) {
      process.stderr.write(
        `element client: timed out after ${awaited.timeoutMs ?? 60000} ms waiting for ${count} events from ` +
          `${awaited.sender} in ${awaited.room}: ${printed} printed, ${seen.length} seen\n`,
      );
      status = 2;
      break;
    }
    await new Promise((resolve) => {
      wake = resolve;
      setTimeout(resolve, Math.min(left, 250));
    });
  }
}

client.stopClient();
if (config.store) await saveDatabases(path.join(config.store, "indexeddb.v8"));
process.exit(status);
