// An oauth2-mock-server for the HTTP client's tests. Argument: the port. Tokens live 60 s; every
// token request's form is printed on stdout as one JSON line, after a first {"listening"} line.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.VT_PEERS_NODE_MODULES || path.join(here, '../../../../tests/peers/node_modules');
const { OAuth2Server } = await import(pathToFileURL(path.join(modules, 'oauth2-mock-server/dist/index.mjs')).href);

const port = parseInt(process.argv[2], 10);
const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
server.service.on('beforeResponse', (response, req) => {
  response.body.expires_in = 60;
  process.stdout.write(JSON.stringify({ form: req.body, authorization: req.headers.authorization || '' }) + '\n');
});
await server.start(port, '127.0.0.1');
process.stdout.write(JSON.stringify({ listening: port }) + '\n');
