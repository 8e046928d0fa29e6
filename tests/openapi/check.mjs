// Checks docs/openapi.yaml against the service itself.
//
// 1. Validates the document as OpenAPI.
// 2. Starts the tallyport binary on a free loopback port with a temporary
//    configuration (the database from TALLYPORT_TEST_DSN), sends real requests
//    that provoke every documented status of every operation, and checks each
//    reply against the document: the status is documented for the operation,
//    every header is documented (or a framing header) and matches its schema,
//    the Content-Type is a documented media type, and the body matches its
//    schema. Each case also checks the exact texts it expects.
// 3. Fails when a documented status was never provoked, so the document and
//    this test cannot drift apart silently.
//
// Usage: node tests/openapi/check.mjs path/to/tallyport
// Needs `npm ci --prefix tests/openapi` and a test database
// (scripts/with-test-db).

import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const docPath = path.resolve(here, "../../docs/openapi.yaml");

// Exit status for "cannot run here"; CTest reports the test as skipped.
const kSkip = 77;

// Without its packages the check is skipped, unless TALLYPORT_OPENAPI_REQUIRED
// is set (scripts/test sets it after installing them): then it fails.
if (!fs.existsSync(path.join(here, "node_modules"))) {
  const required = (process.env.TALLYPORT_OPENAPI_REQUIRED ?? "") !== "";
  console.error(
    `openapi: ${path.join(here, "node_modules")} is missing; install the test's packages ` +
      "first with: npm ci --prefix tests/openapi" +
      (required ? " (a failure: TALLYPORT_OPENAPI_REQUIRED is set)" : ""),
  );
  process.exit(required ? 1 : kSkip);
}

const { Validator } = await import("@seriousme/openapi-schema-validator");
const { Ajv2020 } = await import("ajv/dist/2020.js");
const addFormats = (await import("ajv-formats")).default;
const YAML = (await import("yaml")).default;

const binary = process.argv[2];
const dsn = process.env.TALLYPORT_TEST_DSN ?? "";
if (!binary || !fs.existsSync(binary)) {
  console.error("usage: node tests/openapi/check.mjs path/to/tallyport");
  process.exit(2);
}
if (!dsn) {
  console.error("openapi: TALLYPORT_TEST_DSN is not set; run under scripts/with-test-db");
  process.exit(2);
}

// Everything, service start-up included, must finish well within this.
const kDeadlineMs = 240_000;
const kMiB = 1 << 20;

// ---------------------------------------------------------------------------
// The document.

const doc = YAML.parse(fs.readFileSync(docPath, "utf8"));
{
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  if (!result.valid) {
    console.error(`openapi: ${docPath} is not a valid OpenAPI document:`);
    console.error(JSON.stringify(result.errors, null, 2));
    process.exit(1);
  }
  console.log(`ok   ${path.relative(process.cwd(), docPath)} is valid OpenAPI ${doc.openapi}`);
}

// Follows local references ("#/components/...") to the object they name.
function resolve(node) {
  let seen = 0;
  while (node && typeof node.$ref === "string") {
    if (!node.$ref.startsWith("#/") || ++seen > 20) throw new Error(`bad reference ${node.$ref}`);
    node = node.$ref
      .slice(2)
      .split("/")
      .map((p) => p.replace(/~1/g, "/").replace(/~0/g, "~"))
      .reduce((at, key) => at?.[key], doc);
    if (node === undefined) throw new Error("dangling reference");
  }
  return node;
}

// Schemas refer to "#/components/schemas/NAME"; ajv gets those as $defs of
// one registered schema, so every schema compiles on its own in strict mode.
const kSchemasId = "tallyport:schemas";
function rebase(node) {
  if (Array.isArray(node)) return node.map(rebase);
  if (node === null || typeof node !== "object") return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === "$ref") {
      const prefix = "#/components/schemas/";
      if (!value.startsWith(prefix)) throw new Error(`schema reference ${value} is not a schema`);
      out.$ref = `${kSchemasId}#/$defs/${value.slice(prefix.length)}`;
    } else {
      out[key] = rebase(value);
    }
  }
  return out;
}

const ajv = new Ajv2020({ allErrors: true, strict: true, strictTypes: false });
addFormats(ajv);
ajv.addSchema({ $id: kSchemasId, $defs: rebase(doc.components?.schemas ?? {}) });
const compiled = new Map();
function validatorFor(schema) {
  if (!compiled.has(schema)) compiled.set(schema, ajv.compile(rebase(schema)));
  return compiled.get(schema);
}
function schemaErrors(schema, value) {
  const validate = validatorFor(schema);
  return validate(value) ? null : ajv.errorsText(validate.errors);
}
// Bodies whose schema is a string are plain text; all others are one JSON
// value and a line feed.
function isPlainText(schema) {
  return resolve(schema)?.type === "string";
}

// Operations as "METHOD /path" -> operation object.
const kMethods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const operations = new Map();
for (const [p, item] of Object.entries(doc.paths ?? {})) {
  for (const m of kMethods) {
    if (item[m]) operations.set(`${m.toUpperCase()} ${p}`, item[m]);
  }
}

// Every schema must compile in strict mode, and every example in the
// document must match its own schema.
const schemaProblems = [];
function checkSchema(where, holder) {
  if (!holder?.schema) return;
  try {
    validatorFor(holder.schema);
  } catch (e) {
    schemaProblems.push(`${where}: ${e.message}`);
    return;
  }
  const values = [];
  if ("example" in holder) values.push(["example", holder.example]);
  for (const [name, ex] of Object.entries(holder.examples ?? {})) {
    values.push([`example ${name}`, resolve(ex).value]);
  }
  for (const [name, value] of values) {
    const problem = schemaErrors(holder.schema, value);
    if (problem) schemaProblems.push(`${where} ${name}: ${problem}`);
  }
}
for (const [key, op] of operations) {
  const body = resolve(op.requestBody);
  for (const [type, media] of Object.entries(body?.content ?? {})) {
    checkSchema(`${key} request ${type}`, media);
  }
  for (const [status, ref] of Object.entries(op.responses)) {
    const resp = resolve(ref);
    for (const [type, media] of Object.entries(resp.content ?? {})) {
      checkSchema(`${key} ${status} ${type}`, media);
    }
    for (const [name, header] of Object.entries(resp.headers ?? {})) {
      checkSchema(`${key} ${status} header ${name}`, resolve(header));
    }
  }
}
if (schemaProblems.length > 0) {
  console.error("openapi: schemas that do not compile, or examples that do not match them:");
  for (const p of schemaProblems) console.error(`  ${p}`);
  process.exit(1);
}
console.log("ok   every schema compiles and every example matches its schema");

// ---------------------------------------------------------------------------
// Checking a reply against the document.

// Headers that frame the message; the document does not list them.
const kFramingHeaders = new Set([
  "date",
  "content-length",
  "content-type",
  "connection",
  "transfer-encoding",
]);

// Returns the problems of `reply` as a reply of operation `key`, or [].
function checkReply(key, reply) {
  const op = operations.get(key);
  if (!op) return [`${key} is not in the document`];
  const ref = op.responses[String(reply.status)];
  if (!ref) return [`status ${reply.status} is not documented for ${key}`];
  const resp = resolve(ref);
  const problems = [];

  const documented = new Map(
    Object.entries(resp.headers ?? {}).map(([name, h]) => [name.toLowerCase(), resolve(h)]),
  );
  for (const [name, header] of documented) {
    const values = reply.headers.filter(([n]) => n === name).map(([, v]) => v);
    if (values.length === 0) {
      if (header.required) problems.push(`missing header ${name}`);
      continue;
    }
    if (values.length > 1) problems.push(`header ${name} sent ${values.length} times`);
    for (const v of values) {
      const problem = schemaErrors(header.schema, v);
      if (problem) problems.push(`header ${name}: ${JSON.stringify(v)}: ${problem}`);
    }
  }
  for (const [name] of reply.headers) {
    if (!documented.has(name) && !kFramingHeaders.has(name)) {
      problems.push(`header ${name} is not documented for ${key} ${reply.status}`);
    }
  }

  const type = reply.header("content-type");
  const content = resp.content ?? {};
  if (Object.keys(content).length === 0) {
    if (type !== undefined) problems.push(`Content-Type ${type} on a reply documented without body`);
    if (reply.body.length !== 0) problems.push(`body ${JSON.stringify(reply.body)} where none is documented`);
    const length = reply.header("content-length");
    if (length !== undefined && length !== "0") problems.push(`Content-Length ${length}`);
    return problems;
  }
  const media = content[type];
  if (!media) {
    problems.push(`Content-Type ${type} is not one of ${Object.keys(content).join(", ")}`);
    return problems;
  }
  let value = reply.body;
  if (!isPlainText(media.schema)) {
    if (!/[^\s]\n$/.test(reply.body)) {
      problems.push(`body does not end in one line feed: ${JSON.stringify(reply.body)}`);
      return problems;
    }
    try {
      value = JSON.parse(reply.body);
    } catch (e) {
      problems.push(`body is not JSON: ${e.message}: ${JSON.stringify(reply.body)}`);
      return problems;
    }
  }
  reply.value = value;
  const problem = schemaErrors(media.schema, value);
  if (problem) problems.push(`body ${JSON.stringify(reply.body)}: ${problem}`);
  return problems;
}

// ---------------------------------------------------------------------------
// HTTP over plain sockets, so every header and byte is seen as sent.

function parseReply(buf, closed) {
  const end = buf.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString("latin1").split("\r\n");
  const m = /^HTTP\/1\.[01] (\d{3}) /.exec(lines[0]);
  if (!m) throw new Error(`bad status line ${JSON.stringify(lines[0])}`);
  const headers = lines.slice(1).map((l) => {
    const colon = l.indexOf(":");
    return [l.slice(0, colon).toLowerCase(), l.slice(colon + 1).trim()];
  });
  const header = (name) => headers.find(([n]) => n === name)?.[1];
  let rest = buf.subarray(end + 4);
  const length = header("content-length");
  if (length !== undefined) {
    if (rest.length < Number(length)) return null;
    rest = rest.subarray(0, Number(length));
  } else if (header("transfer-encoding") === "chunked") {
    const parts = [];
    let at = 0;
    for (;;) {
      const eol = rest.indexOf("\r\n", at);
      if (eol < 0) return null;
      const size = parseInt(rest.subarray(at, eol).toString("latin1"), 16);
      if (rest.length < eol + 2 + size + 2) return null;
      if (size === 0) break;
      parts.push(rest.subarray(eol + 2, eol + 2 + size));
      at = eol + 2 + size + 2;
    }
    rest = Buffer.concat(parts);
  } else if (!closed) {
    return null;
  }
  return { status: Number(m[1]), headers, header, body: rest.toString("utf8"), raw: buf };
}

// Sends one request on a fresh connection and reads the reply.
function send(port, { method, target, headers = {}, body }) {
  const payload = body === undefined ? Buffer.alloc(0) : Buffer.from(body, "utf8");
  let head = `${method} ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n`;
  for (const [name, value] of Object.entries(headers)) head += `${name}: ${value}\r\n`;
  if (body !== undefined) head += `Content-Length: ${payload.length}\r\n`;
  const request = Buffer.concat([Buffer.from(head + "\r\n", "utf8"), payload]);

  return new Promise((resolvePromise, reject) => {
    const chunks = [];
    let done = false;
    const socket = net.connect(port, "127.0.0.1");
    const finish = (closed, err) => {
      if (done) return;
      let reply = null;
      try {
        reply = parseReply(Buffer.concat(chunks), closed);
      } catch (e) {
        err = e;
      }
      if (reply) {
        done = true;
        socket.destroy();
        resolvePromise(reply);
      } else if (closed || err) {
        done = true;
        socket.destroy();
        reject(err ?? new Error("connection closed before a whole reply"));
      }
    };
    socket.setTimeout(20_000, () => finish(true, new Error("no reply within 20 s")));
    socket.on("data", (d) => {
      chunks.push(d);
      finish(false);
    });
    socket.on("end", () => finish(true));
    // The service may close while a refused body is still being written; a
    // reply that has arrived by then still counts.
    socket.on("error", (e) => finish(true, e));
    socket.on("connect", () => socket.end(request));
  });
}

// ---------------------------------------------------------------------------
// The service.

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "tallyport-openapi-"));
const services = [];

function freePort() {
  return new Promise((resolvePromise, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolvePromise(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function canConnect(port) {
  return new Promise((resolvePromise) => {
    const s = net.connect(port, "127.0.0.1");
    s.on("connect", () => {
      s.destroy();
      resolvePromise(true);
    });
    s.on("error", () => resolvePromise(false));
  });
}

// `extra` is appended to the configuration file.
async function startService(name, sessionKey, extra = "") {
  const port = await freePort();
  const config = path.join(tmp, `${name}.toml`);
  // A JSON string is a valid TOML basic string.
  fs.writeFileSync(
    config,
    `bind_addr = ${JSON.stringify(`127.0.0.1:${port}`)}\n` +
      `database_url = ${JSON.stringify(dsn)}\n` +
      `session_key = ${JSON.stringify(sessionKey)}\n` +
      extra,
  );
  const stderrPath = path.join(tmp, `${name}.stderr`);
  const stderr = fs.openSync(stderrPath, "w");
  const child = spawn(binary, ["-config_path", config], { stdio: ["ignore", "ignore", stderr] });
  fs.closeSync(stderr);
  const exited = new Promise((r) => child.on("exit", (code, signal) => r({ code, signal })));
  const service = { name, port, child, exited, stderrPath };
  services.push(service);
  const until = Date.now() + 60_000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`${name}: the service exited at start-up:\n${readStderr(service)}`);
    }
    if (await canConnect(port)) return service;
    if (Date.now() > until) throw new Error(`${name}: not listening on ${port} after 60 s`);
    await sleep(50);
  }
}

function readStderr(service) {
  try {
    return fs.readFileSync(service.stderrPath, "utf8").split("\n").slice(-20).join("\n");
  } catch {
    return "";
  }
}

async function stopServices() {
  for (const s of services) {
    if (s.child.exitCode !== null || s.child.signalCode !== null) continue;
    s.child.kill("SIGTERM");
    const stopped = await Promise.race([s.exited, sleep(10_000).then(() => null)]);
    if (!stopped) {
      s.child.kill("SIGKILL");
      await s.exited;
    }
  }
}

// Last resort for an abrupt exit: no child outlives this process.
process.on("exit", () => {
  for (const s of services) {
    if (s.child.exitCode === null && s.child.signalCode === null) s.child.kill("SIGKILL");
  }
});
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(sig, () => {
    console.error(`openapi: ${sig}, stopping`);
    process.exit(1);
  });
}

// ---------------------------------------------------------------------------
// The cases. They run in order and share `state`.

function expect(cond, message) {
  if (!cond) throw new Error(message);
}
function expectError(reply, text) {
  expect(reply.value?.error === text, `error ${JSON.stringify(reply.value?.error)}, want ${JSON.stringify(text)}`);
}

// base64url with padding, as the session cookie uses it.
const toB64url = (buf) => buf.toString("base64").replace(/\+/g, "-").replace(/\//g, "_");
const fromB64url = (s) => Buffer.from(s.replace(/-/g, "+").replace(/_/g, "/"), "base64");

// The cookie with the last byte of its signature changed.
function alteredCookie(value) {
  const frame = fromB64url(value);
  frame[frame.length - 1] ^= 0x01;
  return toB64url(frame);
}

const suffix = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 10)}`;
const state = {
  email: `Ada.${suffix}@Example.com`,
  password: "secret-one",
  id: 0,
  cookie: "",
};
// The users of the "account" service: `ada` changes the password, ends her
// sessions and gets her address banned; `lin` deletes the account.
const account = {
  ada: { email: `Ada.Account.${suffix}@Example.com`, password: "secret-one", cookie: "", spent: "" },
  lin: { email: `lin.${suffix}@example.com`, password: "secret-one", cookie: "", id: 0 },
};
const kNewPassword = "secret-three";
const kWrongPassword = "not-the-password";
const json = (v) => JSON.stringify(v);
const cookieOf = (r) => /^brambleheath=([^;]*);/.exec(r.header("set-cookie") ?? "")?.[1] ?? "";
const withCookie = (value) => ({ Cookie: `brambleheath=${value}` });
const kExpiredCookie = "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
const bigBody = "a".repeat(kMiB + 1);
const bigHeader = { "X-Pad": "a".repeat(kMiB + 64 * 1024) };
const kOrigin = { Origin: "http://client.example" };
// The page origin the "cors" service lists.
const kPage = "http://page.example:8080";
// A preflight from kPage asking for `method`, and the headers its answer
// must carry beside the documented ones.
const preflight = (method, requested) => ({
  headers: {
    Origin: kPage,
    "Access-Control-Request-Method": method,
    ...(requested ? { "Access-Control-Request-Headers": requested } : {}),
  },
});
function expectHeaders(reply, want) {
  for (const [name, value] of Object.entries(want)) {
    const got = reply.header(name.toLowerCase());
    expect(got === value, `${name} ${JSON.stringify(got)}, want ${JSON.stringify(value)}`);
  }
}
const kCredentialsFor = (origin) => ({
  "Access-Control-Allow-Origin": origin,
  "Access-Control-Allow-Credentials": "true",
  Vary: "Origin",
});

const cases = [
  {
    op: "POST /users",
    name: "register",
    request: () => ({ body: json({ email: state.email, password: state.password }), headers: kOrigin }),
    status: 201,
    check: (r) => {
      expect(r.value.email === state.email, `email ${r.value.email}`);
      expect(r.header("access-control-allow-origin") === "*", "no Access-Control-Allow-Origin: *");
      state.id = r.value.id;
    },
  },
  {
    op: "POST /users",
    name: "register the same address again",
    request: () => ({ body: json({ email: state.email, password: state.password }) }),
    status: 422,
    check: (r) => expect(/ \(SQLSTATE 23505\)$/.test(r.value.error), `error ${r.value.error}`),
  },
  {
    op: "POST /users",
    name: "register an empty object",
    request: () => ({ body: "{}" }),
    status: 422,
    check: (r) => expectError(r, "email: cannot be blank; password: cannot be blank."),
  },
  {
    op: "POST /users",
    name: "register an address without a dot in its domain",
    request: () => ({ body: json({ email: `x${suffix}@example`, password: "secret-one" }) }),
    status: 422,
    check: (r) => expectError(r, "email: must be a valid email address."),
  },
  {
    op: "POST /users",
    name: "register a 73-byte password",
    request: () => ({ body: json({ email: `long.${suffix}@example.com`, password: "p".repeat(73) }) }),
    status: 422,
    check: (r) => expectError(r, "bcrypt: password length exceeds 72 bytes"),
  },
  {
    op: "POST /users",
    name: "register with an empty body",
    request: () => ({ body: "" }),
    status: 400,
    check: (r) => expectError(r, "EOF"),
  },
  {
    op: "POST /users",
    name: "register with a body that is not JSON",
    request: () => ({ body: "<x>" }),
    status: 400,
    check: (r) => {
      expectError(r, "invalid character '<' looking for beginning of value");
      expect(r.body.includes("'\\u003c'"), `body ${r.body} does not escape <`);
    },
  },
  {
    op: "POST /users",
    name: "register a password given as a number",
    request: () => ({ body: `{"email":"n.${suffix}@example.com","password":123456}` }),
    status: 400,
    check: (r) => expectError(r, "json: cannot unmarshal number into field request.password of type string"),
  },
  {
    op: "POST /users",
    name: "register with a body over 1 MiB",
    request: () => ({ body: bigBody }),
    status: 413,
    check: (r) => expectError(r, "http: request body too large"),
  },
  {
    op: "POST /users",
    name: "register with headers over 1 MiB",
    request: () => ({ body: "{}", headers: bigHeader }),
    status: 431,
  },
  {
    op: "POST /sessions",
    name: "log in",
    request: () => ({ body: json({ email: state.email, password: state.password }), headers: kOrigin }),
    status: 200,
    check: (r) => {
      expect(r.header("access-control-allow-origin") === "*", "no Access-Control-Allow-Origin: *");
      state.cookie = /^brambleheath=([^;]*);/.exec(r.header("set-cookie"))[1];
    },
  },
  {
    op: "POST /sessions",
    name: "log in with a wrong password",
    request: () => ({ body: json({ email: state.email, password: "secret-two" }) }),
    status: 401,
    check: (r) => expectError(r, "incorrect email or password"),
  },
  {
    op: "POST /sessions",
    name: "log in with an unknown address",
    request: () => ({ body: json({ email: `nobody.${suffix}@example.com`, password: state.password }) }),
    status: 401,
    check: (r) => expectError(r, "incorrect email or password"),
  },
  {
    op: "POST /sessions",
    name: "log in with a body cut short",
    request: () => ({ body: "{" }),
    status: 400,
    check: (r) => expectError(r, "unexpected EOF"),
  },
  {
    op: "POST /sessions",
    name: "log in carrying an altered cookie",
    request: () => ({
      body: json({ email: state.email, password: state.password }),
      headers: { Cookie: `brambleheath=${alteredCookie(state.cookie)}` },
    }),
    status: 200,
    check: (r) => {
      const value = /^brambleheath=([^;]*);/.exec(r.header("set-cookie"))[1];
      expect(value !== alteredCookie(state.cookie), "the altered cookie was sent back");
    },
  },
  {
    op: "POST /sessions",
    name: "log in with a body over 1 MiB",
    request: () => ({ body: bigBody }),
    status: 413,
    check: (r) => expectError(r, "http: request body too large"),
  },
  {
    op: "POST /sessions",
    name: "log in with headers over 1 MiB",
    request: () => ({ body: "{}", headers: bigHeader }),
    status: 431,
  },
  {
    op: "GET /private/whoami",
    name: "whoami with the session cookie",
    request: () => ({ headers: { Cookie: `brambleheath=${state.cookie}` } }),
    status: 200,
    check: (r) =>
      expect(
        r.value.id === state.id && r.value.email === state.email,
        `user ${json(r.value)}, want id ${state.id} and ${state.email}`,
      ),
  },
  {
    op: "GET /private/whoami",
    name: "whoami without a cookie",
    request: () => ({ headers: kOrigin }),
    status: 401,
    check: (r) => {
      expectError(r, "not authenticated");
      expect(r.header("access-control-allow-origin") === "*", "no Access-Control-Allow-Origin: *");
    },
  },
  {
    op: "GET /private/whoami",
    name: "whoami with an altered cookie",
    request: () => ({ headers: { Cookie: `brambleheath=${alteredCookie(state.cookie)}` } }),
    status: 500,
    check: (r) => expectError(r, "tpcookie: the value is not valid"),
  },
  {
    op: "GET /private/whoami",
    name: "whoami with a body over 1 MiB",
    request: () => ({ body: bigBody, headers: { Cookie: `brambleheath=${state.cookie}` } }),
    status: 413,
    check: (r) => expectError(r, "http: request body too large"),
  },
  {
    op: "GET /private/whoami",
    name: "whoami with headers over 1 MiB",
    request: () => ({ headers: bigHeader }),
    status: 431,
  },
  {
    service: "browser",
    op: "POST /sessions",
    name: "log in where cookie attributes are configured",
    request: () => ({ body: json({ email: state.email, password: state.password }) }),
    status: 200,
    check: (r) =>
      expect(
        r.header("set-cookie").endsWith("; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax"),
        `Set-Cookie ${r.header("set-cookie")}`,
      ),
  },
  {
    service: "browser",
    op: "DELETE /sessions",
    name: "log out",
    request: () => ({ headers: { Cookie: `brambleheath=${state.cookie}`, ...kOrigin } }),
    status: 204,
    check: (r) => {
      expect(
        r.header("set-cookie") ===
          "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
        `Set-Cookie ${r.header("set-cookie")}`,
      );
      expect(r.header("access-control-allow-origin") === "*", "no Access-Control-Allow-Origin: *");
    },
  },
  {
    service: "browser",
    op: "DELETE /sessions",
    name: "log out with a body over 1 MiB",
    request: () => ({ body: bigBody }),
    status: 413,
    check: (r) => expectError(r, "http: request body too large"),
  },
  {
    service: "browser",
    op: "DELETE /sessions",
    name: "log out with headers over 1 MiB",
    request: () => ({ headers: bigHeader }),
    status: 431,
  },
  {
    service: "nokey",
    op: "POST /sessions",
    name: "log in to a service without a session key",
    request: () => ({ body: json({ email: state.email, password: state.password }) }),
    status: 500,
    check: (r) => expectError(r, "tpcookie: hash key is not set"),
  },
  {
    service: "nokey",
    op: "GET /private/whoami",
    name: "whoami on a service without a session key",
    request: () => ({ headers: { Cookie: `brambleheath=${state.cookie}` } }),
    status: 500,
    check: (r) => expectError(r, "tpcookie: hash key is not set"),
  },
  {
    service: "cors",
    op: "OPTIONS /users",
    name: "preflight a JSON registration from a listed page",
    request: () => preflight("POST", "content-type"),
    status: 204,
    check: (r) =>
      expectHeaders(r, {
        ...kCredentialsFor(kPage),
        "Access-Control-Allow-Methods": "POST",
        "Access-Control-Allow-Headers": "Content-Type",
        "Access-Control-Max-Age": "600",
      }),
  },
  {
    service: "cors",
    op: "OPTIONS /sessions",
    name: "preflight a login from a listed page",
    request: () => preflight("POST", "content-type, x-other"),
    status: 204,
    check: (r) =>
      expectHeaders(r, {
        ...kCredentialsFor(kPage),
        "Access-Control-Allow-Methods": "POST",
        "Access-Control-Allow-Headers": "Content-Type",
      }),
  },
  {
    service: "cors",
    op: "OPTIONS /private/whoami",
    name: "preflight whoami from a listed page, without a cookie",
    request: () => preflight("GET"),
    status: 204,
    check: (r) => {
      expectHeaders(r, { ...kCredentialsFor(kPage), "Access-Control-Allow-Methods": "GET" });
      expect(r.header("access-control-allow-headers") === undefined, "Access-Control-Allow-Headers sent");
    },
  },
  {
    service: "cors",
    op: "POST /users",
    name: "register from a listed page",
    request: () => ({
      body: json({ email: `page.${suffix}@example.com`, password: state.password }),
      headers: { Origin: kPage, "Content-Type": "application/json" },
    }),
    status: 201,
    check: (r) => expectHeaders(r, kCredentialsFor(kPage)),
  },
  {
    service: "cors",
    op: "GET /private/whoami",
    name: "whoami from a page that is not listed",
    request: () => ({ headers: kOrigin }),
    status: 401,
    check: (r) => {
      expectError(r, "not authenticated");
      expectHeaders(r, { Vary: "Origin" });
      expect(r.header("access-control-allow-origin") === undefined, "Access-Control-Allow-Origin sent");
    },
  },
  ...[
    "POST /users",
    "POST /sessions",
    "DELETE /sessions",
    "PUT /private/password",
    "DELETE /private/sessions",
    "DELETE /private/user",
  ].map((op) => ({
    service: "guarded",
    op,
    name: "from a page on an origin that is not listed",
    request: () => ({
      body: op.startsWith("POST") ? json({ email: state.email, password: state.password }) : "",
      headers: { ...kOrigin, "Content-Type": "text/plain" },
    }),
    status: 403,
    check: (r) => {
      expectError(r, "cross-origin request refused");
      expectHeaders(r, { Vary: "Origin" });
      expect(r.header("access-control-allow-origin") === undefined, "Access-Control-Allow-Origin sent");
      expect(r.header("set-cookie") === undefined, "Set-Cookie sent");
    },
  })),
  {
    service: "throttled",
    op: "POST /sessions",
    name: "log in with a wrong password where one failure bans",
    request: () => ({ body: json({ email: `banned.${suffix}@example.com`, password: "secret-two" }) }),
    status: 401,
    check: (r) => expectError(r, "incorrect email or password"),
  },
  {
    service: "throttled",
    op: "POST /sessions",
    name: "log in to a banned address",
    request: () => ({ body: json({ email: `banned.${suffix}@example.com`, password: "secret-two" }) }),
    status: 429,
    check: (r) => {
      expectError(r, "too many failed logins");
      expect(r.header("retry-after") === "600", `Retry-After ${r.header("retry-after")}, want 600`);
    },
  },
  ...[
    ["OPTIONS /private/password", "PUT", "content-type"],
    ["OPTIONS /private/sessions", "DELETE", undefined],
    ["OPTIONS /private/user", "DELETE", "content-type"],
  ].map(([op, method, requested]) => ({
    service: "guarded",
    op,
    name: `preflight ${method} from a listed page, without a cookie`,
    request: () => preflight(method, requested),
    status: 204,
    check: (r) =>
      expectHeaders(r, {
        ...kCredentialsFor(kPage),
        "Access-Control-Allow-Methods": method,
        "Access-Control-Allow-Headers": requested ? "Content-Type" : undefined,
      }),
  })),
  {
    service: "guarded",
    op: "PUT /private/password",
    name: "change the password from a listed page, without a cookie",
    request: () => ({
      body: json({ password: state.password, new_password: kNewPassword }),
      headers: { Origin: kPage, "Content-Type": "application/json" },
    }),
    status: 401,
    check: (r) => {
      expectError(r, "not authenticated");
      expectHeaders(r, kCredentialsFor(kPage));
    },
  },
  ...Object.entries(account).map(([who, user]) => ({
    service: "account",
    op: "POST /users",
    name: `register ${who} where account management is on`,
    request: () => ({ body: json({ email: user.email, password: user.password }) }),
    status: 201,
    check: (r) => {
      user.id = r.value.id;
    },
  })),
  ...Object.entries(account).map(([who, user]) => ({
    service: "account",
    op: "POST /sessions",
    name: `log ${who} in where account management is on`,
    request: () => ({ body: json({ email: user.email, password: user.password }) }),
    status: 200,
    check: (r) => {
      user.cookie = cookieOf(r);
    },
  })),
  // The gate refuses a cookie that does not verify before any other work.
  ...["PUT /private/password", "DELETE /private/sessions", "DELETE /private/user"].map((op) => ({
    service: "account",
    op,
    name: "with an altered cookie",
    request: () => ({
      body: json({ password: account.ada.password, new_password: kNewPassword }),
      headers: withCookie(alteredCookie(account.ada.cookie)),
    }),
    status: 500,
    check: (r) => expectError(r, "tpcookie: the value is not valid"),
  })),
  {
    service: "account",
    op: "PUT /private/password",
    name: "change the password without a cookie",
    request: () => ({ body: json({ password: account.ada.password, new_password: kNewPassword }) }),
    status: 401,
    check: (r) => expectError(r, "not authenticated"),
  },
  {
    service: "account",
    op: "PUT /private/password",
    name: "change the password with a body cut short",
    request: () => ({ body: "{", headers: withCookie(account.ada.cookie) }),
    status: 400,
    check: (r) => expectError(r, "unexpected EOF"),
  },
  // A wrong current password with each: the new password is refused first,
  // and no attempt counts (else the change below would meet the ban).
  ...[
    ["without a new password", undefined, "new_password: cannot be blank."],
    ["to 5 bytes", "short", "new_password: the length must be between 6 and 100."],
    ["to 73 bytes", "p".repeat(73), "bcrypt: password length exceeds 72 bytes"],
    ["to a common password", "password", "new_password: must not be a commonly used password."],
    [
      "to the address's local part in upper case",
      () => account.ada.email.split("@")[0].toUpperCase(),
      "new_password: must not be a commonly used password.",
    ],
  ].map(([what, newPassword, text]) => ({
    service: "account",
    op: "PUT /private/password",
    name: `change the password ${what}, giving a wrong current one`,
    request: () => ({
      body: json({
        password: kWrongPassword,
        new_password: typeof newPassword === "function" ? newPassword() : newPassword,
      }),
      headers: withCookie(account.ada.cookie),
    }),
    status: 422,
    check: (r) => expectError(r, text),
  })),
  {
    service: "account",
    op: "PUT /private/password",
    name: "change the password",
    request: () => ({
      body: json({ password: account.ada.password, new_password: kNewPassword }),
      headers: withCookie(account.ada.cookie),
    }),
    status: 204,
    check: (r) => {
      const fresh = cookieOf(r);
      expect(fresh !== "" && fresh !== account.ada.cookie, `Set-Cookie ${r.header("set-cookie")}`);
      account.ada.spent = account.ada.cookie;
      account.ada.cookie = fresh;
      account.ada.password = kNewPassword;
    },
  },
  {
    service: "account",
    op: "PUT /private/password",
    name: "change the password again with the cookie the change was made with",
    request: () => ({
      body: json({ password: account.ada.password, new_password: "secret-four" }),
      headers: withCookie(account.ada.spent),
    }),
    status: 401,
    check: (r) => expectError(r, "not authenticated"),
  },
  {
    service: "account",
    op: "DELETE /private/sessions",
    name: "end every session with the cookie the password change set",
    request: () => ({ headers: withCookie(account.ada.cookie) }),
    status: 204,
    check: (r) => {
      expect(r.header("set-cookie") === kExpiredCookie, `Set-Cookie ${r.header("set-cookie")}`);
      account.ada.spent = account.ada.cookie;
    },
  },
  {
    service: "account",
    op: "DELETE /private/sessions",
    name: "end every session with a cookie that was ended",
    request: () => ({ headers: withCookie(account.ada.spent) }),
    status: 401,
    check: (r) => expectError(r, "not authenticated"),
  },
  {
    service: "account",
    op: "POST /sessions",
    name: "log in with the new password after every session ended",
    request: () => ({ body: json({ email: account.ada.email, password: account.ada.password }) }),
    status: 200,
    check: (r) => {
      account.ada.cookie = cookieOf(r);
    },
  },
  // Two wrong current passwords ban the address (login_max_failures = 2).
  ...["PUT /private/password", "DELETE /private/user"].map((op) => ({
    service: "account",
    op,
    name: "with a wrong current password",
    request: () => ({
      body: json({ password: kWrongPassword, new_password: "secret-four" }),
      headers: withCookie(account.ada.cookie),
    }),
    status: 403,
    check: (r) => expectError(r, "incorrect password"),
  })),
  ...["PUT /private/password", "DELETE /private/user"].map((op) => ({
    service: "account",
    op,
    name: "with the right current password while the address is banned",
    request: () => ({
      body: json({ password: account.ada.password, new_password: "secret-four" }),
      headers: withCookie(account.ada.cookie),
    }),
    status: 429,
    check: (r) => {
      expectError(r, "too many failed logins");
      const left = Number(r.header("retry-after"));
      expect(left > 0 && left <= 600, `Retry-After ${r.header("retry-after")}, want at most 600`);
    },
  })),
  {
    service: "account",
    op: "DELETE /private/user",
    name: "delete the account without a body while the address is banned",
    request: () => ({ headers: withCookie(account.ada.cookie) }),
    status: 400,
    check: (r) => expectError(r, "EOF"),
  },
  {
    service: "account",
    op: "DELETE /private/user",
    name: "delete the account",
    request: () => ({
      body: json({ password: account.lin.password }),
      headers: withCookie(account.lin.cookie),
    }),
    status: 204,
    check: (r) => expect(r.header("set-cookie") === kExpiredCookie, `Set-Cookie ${r.header("set-cookie")}`),
  },
  {
    service: "account",
    op: "DELETE /private/user",
    name: "delete the account again with its cookie",
    request: () => ({
      body: json({ password: account.lin.password }),
      headers: withCookie(account.lin.cookie),
    }),
    status: 401,
    check: (r) => expectError(r, "not authenticated"),
  },
  {
    service: "account",
    op: "POST /users",
    name: "register the deleted account's address again",
    request: () => ({ body: json({ email: account.lin.email, password: account.lin.password }) }),
    status: 201,
    check: (r) => expect(r.value.id !== account.lin.id, `id ${r.value.id}, the deleted user's`),
  },
  ...["PUT /private/password", "DELETE /private/sessions", "DELETE /private/user"].flatMap((op) => [
    {
      service: "account",
      op,
      name: "with a body over 1 MiB",
      request: () => ({ body: bigBody, headers: withCookie(account.ada.cookie) }),
      status: 413,
      check: (r) => expectError(r, "http: request body too large"),
    },
    {
      service: "account",
      op,
      name: "with headers over 1 MiB",
      request: () => ({ headers: bigHeader }),
      status: 431,
    },
  ]),
];

async function runCases() {
  const byName = {
    main: await startService("main", `openapi-${suffix}`),
    nokey: await startService("nokey", ""),
    cors: await startService(
      "cors",
      `openapi-${suffix}`,
      `cors_allowed_origins = [${JSON.stringify(kPage)}]\n`,
    ),
    browser: await startService(
      "browser",
      `openapi-${suffix}`,
      'session_logout = true\ncookie_http_only = true\ncookie_secure = true\ncookie_same_site = "Lax"\n',
    ),
    guarded: await startService(
      "guarded",
      `openapi-${suffix}`,
      `cors_allowed_origins = [${JSON.stringify(kPage)}]\nsession_logout = true\naccount_management = true\n`,
    ),
    throttled: await startService(
      "throttled",
      `openapi-${suffix}`,
      'login_max_failures = 1\nlogin_ban = "10m"\n',
    ),
    account: await startService(
      "account",
      `openapi-${suffix}`,
      'account_management = true\nlogin_max_failures = 2\nlogin_ban = "10m"\npassword_reject_common = true\n',
    ),
  };
  const exercised = new Set();
  let passed = 0;
  let failed = 0;
  for (const c of cases) {
    const [method, target] = c.op.split(" ");
    const label = `${c.op} ${c.status} ${c.name}`;
    try {
      const reply = await send(byName[c.service ?? "main"].port, { method, target, ...c.request() });
      const problems = checkReply(c.op, reply);
      exercised.add(`${c.op} ${reply.status}`);
      if (reply.status !== c.status) problems.unshift(`status ${reply.status}, want ${c.status}`);
      if (problems.length === 0 && c.check) c.check(reply);
      if (problems.length > 0) throw new Error(problems.join("\n       "));
      console.log(`ok   ${label}`);
      passed++;
    } catch (e) {
      console.log(`FAIL ${label}\n       ${e.message}`);
      failed++;
    }
  }

  const missing = [];
  for (const [key, op] of operations) {
    for (const status of Object.keys(op.responses)) {
      if (!exercised.has(`${key} ${status}`)) missing.push(`${key} ${status}`);
    }
  }
  if (missing.length === 0) {
    console.log("ok   every documented status was provoked");
    passed++;
  } else {
    console.log(`FAIL documented statuses that no case provoked: ${missing.join(", ")}`);
    failed++;
  }
  if (failed > 0) {
    for (const s of Object.values(byName)) {
      console.log(`--- last lines of the ${s.name} service's standard error:\n${readStderr(s)}`);
    }
  }
  return { passed, failed };
}

const watchdog = setTimeout(() => {
  console.error(`openapi: not done after ${kDeadlineMs / 1000} s`);
  process.exit(1);
}, kDeadlineMs);

let result = { passed: 0, failed: 1 };
try {
  result = await runCases();
} catch (e) {
  console.log(`FAIL ${e.message}`);
} finally {
  await stopServices();
  clearTimeout(watchdog);
  fs.rmSync(tmp, { recursive: true, force: true });
}
console.log(`openapi: ${result.passed} passed, ${result.failed} failed`);
process.exit(result.failed > 0 ? 1 : 0);
