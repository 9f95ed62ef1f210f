// A daemon that takes the request and stays silent: "busy" after 9 s.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { hostVersion, inWorker, launchChromium, registerChromium, scratch } from './lib/harness.mjs';

let place, browser, silent;
const held = new Set();

before(async () => {
  place = scratch();
  fs.mkdirSync(path.dirname(place.socket), { mode: 0o700 });
  silent = net.createServer((conn) => { held.add(conn); conn.on('close', () => held.delete(conn)); });
  await new Promise((resolve) => silent.listen(place.socket, resolve));
  registerChromium(place);
  browser = await launchChromium(place);
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  for (const conn of held) conn.destroy();
  await new Promise((resolve) => silent.close(resolve));
  place?.cleanup();
}, { timeout: 30000 });

test('"busy", with the id, about 9 s after the request', { timeout: 40000 }, async () => {
  const started = Date.now();
  const { reply, error } = await inWorker(browser.worker, 'oneShot', { op: 'ping', id: 'b1' });
  const elapsed = Date.now() - started;
  assert.equal(error, undefined);
  assert.deepEqual(reply, { hv: hostVersion, id: 'b1', ok: false, state: 'busy' });
  assert.ok(elapsed >= 8500 && elapsed <= 15000, `answered after ${elapsed} ms`);
});
