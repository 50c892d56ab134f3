// Loopback HTTP(S) server for the tests. Routes come from <dir>/routes.json, read afresh at
// each request, so the test can change them while the server runs; every request is appended
// to <dir>/requests.jsonl before it is answered. Prints the port it listens on, then serves
// until its standard input ends (the test process closed it or died).
//
//   node https_server.mjs --dir DIR [--port N] [--cert server.pem --key server.key]

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import {setTimeout as sleep} from 'node:timers/promises';
import {parseArgs} from 'node:util';

const {values: options} = parseArgs({
  options: {
    dir: {type: 'string'},
    port: {type: 'string', default: '0'},
    cert: {type: 'string'},
    key: {type: 'string'},
  },
});

const routesFile = `${options.dir}/routes.json`;
const requestLog = `${options.dir}/requests.jsonl`;

// Byte i of a pattern body is i % 251. A block of whole periods lets blocks follow each other
// without breaking the pattern.
const PATTERN_PERIOD = 251;
const PATTERN_BLOCK = Buffer.alloc(PATTERN_PERIOD * 4096, 0).map((_, i) => i % PATTERN_PERIOD);

// Longer timers overflow and would fire at once.
const MAX_TIMER_MS = 2 ** 31 - 1;

async function* patternChunks(size) {
  for (let left = size; left > 0; left -= PATTERN_BLOCK.length) {
    yield PATTERN_BLOCK.subarray(0, Math.min(left, PATTERN_BLOCK.length));
  }
}

function bodyOf(route) {
  if (route.pattern_size !== undefined) {
    return {length: route.pattern_size, chunks: patternChunks(route.pattern_size)};
  }
  if (route.body_file !== undefined) {
    return {
      length: fs.statSync(route.body_file).size,
      chunks: fs.createReadStream(route.body_file, {highWaterMark: 1 << 20}),
    };
  }
  const body = Buffer.from(route.body_hex, 'hex');
  return {length: body.length, chunks: [body]};
}

// Resolves once the chunk is handed on, or the client is gone.
function write(res, chunk) {
  if (res.write(chunk)) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

async function pause(ms) {
  if (ms > 0) await sleep(Math.min(ms, MAX_TIMER_MS));
}

async function respond(req, res) {
  fs.appendFileSync(
      requestLog,
      `${JSON.stringify({method: req.method, path: req.url, headers: req.headers})}\n`,
  );
  const routes = JSON.parse(fs.readFileSync(routesFile, 'utf8'));
  const route = routes[req.url] ?? routes[new URL(req.url, 'http://x').pathname];
  if (route === undefined) {
    const text = 'no route\n';
    res.writeHead(404, {'content-type': 'text/plain', 'content-length': text.length});
    res.end(text);
    return;
  }

  await pause(route.head_delay_ms);
  if (res.destroyed) return;
  const body = bodyOf(route);
  for (const [name, value] of route.headers) res.setHeader(name, value);
  if (!route.chunked) res.setHeader('content-length', route.content_length ?? body.length);
  res.writeHead(route.status);
  res.flushHeaders();

  await pause(route.body_delay_ms);
  const limit = route.cut_after ?? Infinity;
  let sent = 0;
  for await (const chunk of body.chunks) {
    if (res.destroyed) return;
    const piece = chunk.subarray(0, Math.min(chunk.length, limit - sent));
    if (piece.length > 0) await write(res, piece);
    sent += piece.length;
    if (sent >= limit) break;
  }
  if (route.cut_after === undefined) {
    res.end();
  } else {
    // A clean close (TLS close_notify, then FIN) before the announced end of the body.
    res.socket?.end();
  }
}

function handle(req, res) {
  res.on('error', () => {});
  respond(req, res).catch((error) => {
    console.error(`test server: ${req.url}: ${error.stack}`);
    res.destroy();
  });
}

const server = options.cert ?
    https.createServer(
        {cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key)},
        handle,
        ) :
    http.createServer(handle);
server.on('error', (error) => {
  console.error(`test server: ${error.message}`);
  process.exit(1);
});
server.listen(Number(options.port), '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
