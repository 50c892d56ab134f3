// The demo's update server: publishes, over HTTPS on a loopback port, the files of one folder
// (manifest.json and the engine archive it names), the way the product's bundle host does.
//   node demo/update_server.mjs PORT FOLDER CERT KEY
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const [port, folder, cert, key] = process.argv.slice(2);
if (!key) {
  console.error('usage: node demo/update_server.mjs PORT FOLDER CERT KEY');
  process.exit(2);
}

const types = { '.json': 'application/json', '.zip': 'application/zip' };

const server = https.createServer(
  { cert: fs.readFileSync(cert), key: fs.readFileSync(key) },
  (req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'https://127.0.0.1').pathname).slice(1);
    // Only plain file names of the published folder: nothing else on this machine is served.
    const file = path.join(folder, name);
    if (req.method !== 'GET' || name.includes('/') || name.startsWith('.') || !fs.existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    const size = fs.statSync(file).size;
    console.log(`update server: GET /${name} (${size} bytes)`);
    res.writeHead(200, {
      'content-type': types[path.extname(name)] || 'application/octet-stream',
      'content-length': size,
      'cache-control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });

server.listen(Number(port), '127.0.0.1', () => {
  console.log(`update server: publishing ${folder} on https://127.0.0.1:${port}/`);
});
