// An "open" request that finds no daemon makes the relay start it; the
// browser gets the started daemon's answer. Run by private-opt.sh, which puts
// the stand-in daemon at /opt/corvanthel/bin/corvanthel in a private /opt.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  hostVersion, inWorker, launchChromium, registerChromium, scratch, waitForSocket,
} from './lib/harness.mjs';

const isolated = process.env.CORVANTHEL_PRIVATE_OPT === '1';
const skip = isolated ? false : 'needs the private /opt of private-opt.sh (run through ctest, as root)';
let place, browser, launched;

before(async () => {
  if (!isolated) return;
  place = scratch();
  registerChromium(place);
  // A launched daemon ends by itself soon after the test, should it outlive it.
  browser = await launchChromium(place, { CORVANTHEL_IDLE_MS: '60000' });
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  if (launched) {
    try { process.kill(launched, 'SIGTERM'); } catch {}
  }
  place?.cleanup();
}, { timeout: 30000 });

test('"open" launches the daemon, detached, and is answered by it', { skip, timeout: 60000 }, async () => {
  const started = Date.now();
  const opened = await inWorker(browser.worker, 'oneShot', { op: 'open', id: 'o1' });
  const elapsed = Date.now() - started;
  assert.equal(opened.error, undefined);
  const { reply } = opened;
  assert.equal(Object.keys(reply)[0], 'hv');
  assert.equal(reply.hv, hostVersion);
  assert.equal(reply.id, 'o1');
  assert.equal(reply.ok, true);
  assert.equal(reply.opened, true);
  launched = reply.pid;
  assert.ok(Number.isInteger(launched) && launched > 0);
  assert.ok(elapsed < 20000, `answered after ${elapsed} ms`);
  await waitForSocket(place.socket, 1000);

  // What the daemon itself says of how it was started.
  const { reply: seen } = await inWorker(browser.worker, 'oneShot', { op: 'inspect', id: 'i1' });
  assert.equal(seen.pid, launched);
  assert.deepEqual(seen.argv, ['/opt/corvanthel/bin/corvanthel', '--browser']);
  assert.equal(seen.sid, launched, 'a session of its own');
  assert.equal(seen.pgid, launched);
  assert.deepEqual(seen.stdio, ['/dev/null', '/dev/null', '/dev/null']);
  assert.equal(seen.env.XDG_RUNTIME_DIR, place.runtime, 'the browser\'s environment, through the relay');
  assert.equal(seen.env.HOME, place.home);

  // The daemon outlives the relay that started it and answers the next open.
  const { reply: again } = await inWorker(browser.worker, 'oneShot', { op: 'open', id: 'o2' });
  assert.equal(again.id, 'o2');
  assert.equal(again.pid, launched);
});
