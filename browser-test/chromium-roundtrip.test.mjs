// Requests from the extension through the installed relay to the running
// stand-in daemon, and the daemon's replies as the extension receives them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  hostVersion, inWorker, launchChromium, registerChromium, scratch, startDaemon,
} from './lib/harness.mjs';

let place, daemon, browser;

before(async () => {
  place = scratch();
  daemon = await startDaemon(place);
  registerChromium(place);
  browser = await launchChromium(place);
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

function assertStamped(reply) {
  assert.equal(typeof reply, 'object');
  assert.equal(Object.keys(reply)[0], 'hv', JSON.stringify(reply));
  assert.equal(reply.hv, hostVersion);
}

test('sendNativeMessage gets the daemon\'s reply, stamped', { timeout: 30000 }, async () => {
  const { reply, error } = await inWorker(browser.worker, 'oneShot', { op: 'ping', id: 'p1' });
  assert.equal(error, undefined);
  assertStamped(reply);
  assert.equal(reply.id, 'p1');
  assert.equal(reply.ok, true);
  assert.equal(reply.pong, true);
  assert.equal(reply.pid, daemon.child.pid);
});

const requests = [
  { op: 'echo', id: 1, text: 'first' },
  { op: 'echo', id: 2, text: 'line\nfeed and "quotes"' },
  { op: 'echo', id: 'three', nested: { list: [1, 2, 3], word: 'é ✓' } },
  { op: 'ping', id: 4 },
];

for (const burst of [false, true]) {
  test(`a connectNative port carries several requests in order (${burst ? 'all at once' : 'one after another'})`,
       { timeout: 30000 }, async () => {
    const { replies, error } = await inWorker(browser.worker, 'overPort', requests, burst);
    assert.equal(error, undefined, `port closed early after ${replies.length} replies`);
    assert.equal(replies.length, requests.length);
    replies.forEach((reply, i) => {
      assertStamped(reply);
      assert.equal(reply.id, requests[i].id);
      assert.equal(reply.ok, true);
      if (requests[i].op === 'echo') assert.deepEqual(reply.request, requests[i]);
      else assert.equal(reply.pong, true);
    });
  });
}
