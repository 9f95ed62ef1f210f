// The manifest the registration command installs is the one the browser uses.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  extensionId, hostVersion, inWorker, launchChromium, programs, register, registerChromium, scratch,
} from './lib/harness.mjs';

let place, browser;

before(async () => {
  place = scratch();
  browser = await launchChromium(place);
}, { timeout: 180000 });

after(async () => {
  await browser?.context.close();
  place?.cleanup();
}, { timeout: 30000 });

const ask = () => inWorker(browser.worker, 'oneShot', { op: 'ping', id: 'r' });
const answered = { reply: { hv: hostVersion, id: 'r', ok: false, state: 'notrunning' } };

test('register, unregister and a foreign id, as the browser sees them', { timeout: 60000 }, async () => {
  assert.deepEqual(await ask(), { error: 'Specified native messaging host not found.' });

  registerChromium(place);
  assert.deepEqual(await ask(), answered);

  // Another id is added to the one already there, which still gets through.
  const other = 'a'.repeat(32);
  assert.notEqual(other, extensionId);
  const added = registerChromium(place, other);
  assert.match(added.output, new RegExp(`^chromium: keeps the ids already in .*: ${extensionId} `, 'm'));
  assert.deepEqual(await ask(), answered);

  // A manifest for the other id alone is one the browser refuses this extension.
  assert.equal(register(place, ['unregister', '--browser', 'chromium']).status, 0);
  registerChromium(place, other);
  assert.deepEqual(await ask(), { error: 'Access to the specified native messaging host is forbidden.' });

  registerChromium(place);
  assert.deepEqual(await ask(), answered);
  const checked = register(place, ['check', '--browser', 'chromium', '--extension-id', extensionId,
                                   '--relay', programs.relay]);
  assert.match(checked.output, /^chromium: ok: /m);

  const removed = register(place, ['unregister', '--browser', 'chromium']);
  assert.equal(removed.status, 0, removed.output);
  assert.deepEqual(await ask(), { error: 'Specified native messaging host not found.' });
});
