// With no daemon: the relay's error objects as the extension receives them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { hostVersion, inWorker, launchChromium, registerChromium, scratch } from './lib/harness.mjs';

let place, browser;

before(async () => {
  place = scratch();
  registerChromium(place);
  browser = await launchChromium(place);
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  place?.cleanup();
}, { timeout: 30000 });

test('"notrunning" echoes the request\'s id', { timeout: 30000 }, async () => {
  const cases = [
    [{ op: 'ping', id: 'n1' }, { hv: hostVersion, id: 'n1', ok: false, state: 'notrunning' }],
    [{ id: -42, op: 'echo' }, { hv: hostVersion, id: -42, ok: false, state: 'notrunning' }],
    [{ op: 'ping' }, { hv: hostVersion, ok: false, state: 'notrunning' }],
    [{ op: 'ping', id: null }, { hv: hostVersion, ok: false, state: 'notrunning' }],
  ];
  for (const [request, expected] of cases) {
    const started = Date.now();
    const { reply, error } = await inWorker(browser.worker, 'oneShot', request);
    assert.equal(error, undefined);
    assert.deepEqual(reply, expected);
    assert.deepEqual(Object.keys(reply), Object.keys(expected), 'member order');
    assert.ok(Date.now() - started < 10000);
  }
});

test('a port answers each request "notrunning", in order', { timeout: 30000 }, async () => {
  const { replies, error } = await inWorker(browser.worker, 'overPort',
                                            [{ op: 'a', id: 1 }, { op: 'b', id: 2 }], true);
  assert.equal(error, undefined);
  assert.deepEqual(replies, [1, 2].map((id) => ({ hv: hostVersion, id, ok: false, state: 'notrunning' })));
});

// The relay answers from the header alone and ends without reading the body,
// so the browser's write of the body fails while the answer is on its way:
// which of the two it notices first varies from run to run.
test('a request over the size limit closes the port, "badrequest" at most before',
     { timeout: 30000 }, async () => {
  const big = { op: 'echo', id: 'big', pad: 'x'.repeat(1000001) };
  const { replies, error } = await inWorker(browser.worker, 'overPort', [big, { op: 'ping', id: 2 }], true);
  assert.ok(replies.length <= 1, JSON.stringify(replies));
  for (const reply of replies) assert.deepEqual(reply, { hv: hostVersion, ok: false, state: 'badrequest' });
  assert.ok(['Native host has exited.', 'Error when communicating with the native messaging host.']
    .includes(error), error);
});
