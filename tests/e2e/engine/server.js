// The engine of the end-to-end tests. Its page checks, from inside the launcher's webview, what
// the shell lets an engine page do, and reports back here; the server appends every report as
// one JSON line to e2e-report.jsonl in the launcher's data directory, where the test reads it.
// A version containing "exit-once" fails its first start, to exercise the error panel and Retry.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const home = process.env.MORVANE_HOME;
const version = process.env.MORVANE_BUNDLE_VERSION;
const reports = path.join(home, 'e2e-report.jsonl');

function report(entry) {
  fs.appendFileSync(reports, JSON.stringify({ ...entry, version, pid: process.pid }) + '\n');
}

const failedOnce = path.join(home, 'e2e-failed-once');
if (version.includes('exit-once') && !fs.existsSync(failedOnce)) {
  fs.writeFileSync(failedOnce, '');
  console.error('e2e engine: failing its first start on purpose');
  process.exit(1);
}

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>e2e engine</title></head>
<body><h1>e2e engine ${version}</h1>
<script>
(async () => {
  const result = { hasShell: typeof window.shell === 'object' };
  const within = (promise, ms) =>
    Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve('timed out'), ms))]);
  try {
    let echoed;
    const echo = new Promise((resolve) => { echoed = resolve; });
    await window.shell.listen('e2e://echo', (payload) => echoed(payload));
    result.listen = 'ok';
    await window.shell.emit('e2e://echo', { n: 42 });
    result.echo = await within(echo, 20000);
  } catch (error) {
    result.listen = String(error);
  }
  for (const command of ['ota_status', 'launcher_status', 'launcher_retry']) {
    try {
      await window.shell.invoke(command);
      result[command] = 'allowed';
    } catch (error) {
      result[command] = String(error);
    }
  }
  try {
    result.innerSize = await window.shell.invoke('shell:window|inner_size');
  } catch (error) {
    result.innerSize = String(error);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify({ event: 'page-checks', ...result }) });
})();
</script></body></html>`;

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/api/health') {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ data: { app: 'morvane', bundleVersion: version } }));
  }
  if (req.method === 'GET' && req.url === '/') {
    report({ event: 'page-request', userAgent: req.headers['user-agent'] || '' });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(page);
  }
  if (req.method === 'POST' && req.url === '/report') {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      report(JSON.parse(body));
      res.writeHead(204);
      res.end();
    });
    return;
  }
  res.writeHead(404);
  res.end();
});

server.listen(Number(process.env.PORT), process.env.HOSTNAME, () => {
  report({ event: 'listening' });
});
