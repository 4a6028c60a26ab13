// A small stand-in for the VELMO platform, listening on 127.0.0.1 at a port the
// system picks. It answers the catalog for one API key, records step reports,
// write-backs and API-step calls, and serves script files by name.
import http from 'node:http';
import { createHash } from 'node:crypto';
import { once } from 'node:events';

export const VALID_KEY = 'velmo_org_test_key_0123456789';

export function sha256Hex(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

export async function startFakePlatform() {
  // Catalog body sent to a valid key: a value (sent as JSON) or a raw string.
  let catalog = { context: { organizationId: 'org-1', tenantId: 'tenant-1' }, features: [] };
  const scripts = new Map();      // path -> Buffer
  const apiReplies = new Map();   // route -> {status, body}
  const recorded = {
    catalogKeys: [],    // X-Api-Key of every catalog request
    runLogs: [],        // bodies of setup/run-log
    applyResults: [],   // bodies of setup/apply-result
    apiCalls: [],       // {route, body, orgHeader} of every other POST
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const raw = Buffer.concat(chunks).toString('utf8');
      const send = (status, body, type = 'application/json') => {
        res.writeHead(status, { 'Content-Type': type });
        res.end(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
      };

      if (req.method === 'GET' && url.pathname.startsWith('/scripts/')) {
        const bytes = scripts.get(url.pathname);
        return bytes ? send(200, bytes, 'text/plain') : send(404, 'not found', 'text/plain');
      }
      if (req.method === 'GET' && url.pathname === '/api/setup/catalog') {
        const key = req.headers['x-api-key'] ?? '';
        recorded.catalogKeys.push(key);
        if (key !== VALID_KEY) return send(401, { error: 'invalid api key' });
        return send(200, typeof catalog === 'string' ? catalog : JSON.stringify(catalog));
      }
      if (req.method === 'POST' && url.pathname.startsWith('/api/')) {
        const route = url.pathname.slice('/api/'.length);
        let body = null;
        try { body = JSON.parse(raw); } catch { body = raw; }
        if (route === 'setup/run-log') {
          recorded.runLogs.push(body);
          return send(200, {});
        }
        if (route === 'setup/apply-result') {
          recorded.applyResults.push(body);
          const reply = apiReplies.get(route) ?? { status: 200, body: {} };
          return send(reply.status, reply.body);
        }
        recorded.apiCalls.push({ route, body, orgHeader: req.headers['x-organization-id'] ?? null });
        const reply = apiReplies.get(route) ?? { status: 200, body: { id: 'abc' } };
        return send(reply.status, reply.body);
      }
      send(404, { error: 'no such route' });
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    base: `${origin}/api`,
    recorded,
    setCatalog(value) { catalog = value; },
    // Serves the text at a fresh address; returns the address and its digest.
    addScript(name, text) {
      const path = `/scripts/${name}`;
      const bytes = Buffer.from(text, 'utf8');
      scripts.set(path, bytes);
      return { url: origin + path, sha256: sha256Hex(bytes) };
    },
    // The reply to an API step's route, or to the write-back ("setup/apply-result").
    replyToRoute(route, status, body) { apiReplies.set(route, { status, body }); },
    async close() {
      server.closeAllConnections();
      server.close();
      await once(server, 'close');
    },
  };
}
