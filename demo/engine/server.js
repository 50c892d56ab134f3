// The demo engine: a small but real engine that the launcher downloads, verifies, installs and
// runs. It serves one page and the health answer the launcher waits for.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const host = process.env.HOSTNAME || '127.0.0.1';
const port = Number(process.env.PORT || 47147);
const version = process.env.MORVANE_BUNDLE_VERSION || null;
const startedAt = new Date();

const page = fs.readFileSync(path.join(__dirname, 'index.html'), 'utf8');

function sendJson(res, status, body) {
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body));
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, `http://${host}:${port}`);
  if (req.method === 'POST' && url.pathname === '/api/rendered') {
    console.log(`demo engine v${version}: page rendered`);
    res.writeHead(204);
    return res.end();
  }
  if (req.method !== 'GET') return sendJson(res, 405, { error: 'method not allowed' });
  switch (url.pathname) {
    case '/api/health':
      return sendJson(res, 200, { data: { app: 'morvane', bundleVersion: version } });
    case '/api/info':
      return sendJson(res, 200, {
        version,
        home: process.env.MORVANE_HOME || null,
        node: process.version,
        startedAt: startedAt.toISOString(),
      });
    case '/':
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      return res.end(page);
    default:
      return sendJson(res, 404, { error: 'not found' });
  }
});

server.listen(port, host, () => {
  console.log(`demo engine v${version} listening on http://${host}:${port}`);
});
