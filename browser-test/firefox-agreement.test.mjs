// corvanthel-register check against real Firefox: for each planted setup,
// what check says of Firefox (with --firefox-id X, with Y, and without an id)
// must be what Firefox does to two add-ons, X and Y, asking the host. An
// add-on "works" when its ping comes back ok; check without an id must say it
// works exactly when every add-on some manifest Firefox reads allows works.
//
// Firefox looks its hosts up again at every call, so one Firefox with both
// add-ons serves every row, one row after another, each planting its own
// manifests. Run by private-opt.sh, whose overlays keep /usr as it was.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  checkBrowser, firefoxAddonId, firefoxExtension, hostName, programs, register, scratch, startDaemon,
} from './lib/harness.mjs';
import { launchFirefox } from './lib/firefox.mjs';
import { firefoxManifestFiles } from './lib/marionette.mjs';

const isolated = process.env.CORVANTHEL_PRIVATE_OPT === '1';
const skip = isolated ? false : 'needs the private /usr of private-opt.sh (run through ctest, as root)';
// private-opt.sh's copy of the relay, in folders only root can write.
const systemRelay = process.env.CORVANTHEL_SYSTEM_RELAY;
const systemFile = `/usr/lib/mozilla/native-messaging-hosts/${hostName}.json`;
const userFile = (home) => path.join(home, '.mozilla', 'native-messaging-hosts', `${hostName}.json`);
const x = firefoxAddonId;
const y = 'relay-second@corvanthel.org';

const writeFile = (file, text, mode = 0o644) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode });
  fs.chmodSync(file, mode);
};
const manifestFor = (relay, ids, extra = {}) => JSON.stringify({
  name: hostName, description: 'planted by hand', path: relay, type: 'stdio',
  allowed_extensions: ids, ...extra,
});

// Each setup: plant(t) makes it (t.register(...) runs the registration
// command, t.userRelay is the relay in the home); firefox is what the browser
// should answer X and Y (one word, or the words it may say), so that a row is
// known to plant what it says.
const notFound = 'not found';
const rows = [
  { name: 'user manifest for X',
    plant: (t) => t.register('--firefox-id', x, '--relay', t.userRelay),
    firefox: { x: 'answered', y: notFound } },
  { name: 'nothing registered',
    plant: () => {},
    firefox: { x: notFound, y: notFound } },
  { name: 'user manifest for Y only',
    plant: (t) => t.register('--firefox-id', y, '--relay', t.userRelay),
    firefox: { x: notFound, y: 'answered' } },
  { name: 'user manifest for X and Y',
    plant: (t) => t.register('--firefox-id', x, '--firefox-id', y, '--relay', t.userRelay),
    firefox: { x: 'answered', y: 'answered' } },
  // Without an id, check reads the add-ons the running Firefox has installed
  // (its profile's extensions.json): the one the manifest allows is not there.
  { name: 'user manifest only for an add-on that is not installed',
    plant: (t) => t.register('--firefox-id', 'other@corvanthel.org', '--relay', t.userRelay),
    firefox: { x: notFound, y: notFound } },
  { name: 'system-wide manifest for X',
    plant: (t) => t.register('--system', '--firefox-id', x, '--relay', systemRelay),
    firefox: { x: 'answered', y: notFound } },
  { name: 'a user manifest for Y first, the system-wide one for X read on',
    plant: (t) => {
      t.register('--system', '--firefox-id', x, '--relay', systemRelay);
      t.register('--firefox-id', y, '--relay', t.userRelay);
    },
    firefox: { x: 'answered', y: 'answered' } },
  { name: 'an unreadable user manifest, the system-wide one for X and Y read on',
    plant: (t) => {
      t.register('--system', '--firefox-id', x, '--firefox-id', y, '--relay', systemRelay);
      writeFile(userFile(t.home), `{ "name": "${hostName}", `);
    },
    firefox: { x: 'answered', y: 'answered' } },
  { name: 'manifest for another host name',
    plant: (t) => writeFile(userFile(t.home), manifestFor(t.userRelay, [x, y], { name: 'org.corvanthel.other' })),
    firefox: { x: notFound, y: notFound } },
  { name: 'type other than stdio',
    plant: (t) => writeFile(userFile(t.home), manifestFor(t.userRelay, [x], { type: 'pipe' })),
    firefox: { x: notFound, y: notFound } },
  { name: 'relative path',
    plant: (t) => writeFile(userFile(t.home), manifestFor('corvanthel-relay', [x])),
    firefox: { x: notFound, y: notFound } },
  { name: 'relay moved away',
    plant: (t) => {
      t.register('--firefox-id', x, '--relay', t.userRelay);
      fs.renameSync(t.userRelay, t.userRelay + '.moved');
    },
    firefox: { x: 'not started', y: notFound } },
  { name: 'path names a program that is not the relay',
    plant: (t) => {
      const echo = path.join(t.home, '.local', 'bin', 'echo-host');
      writeFile(echo, '#!/bin/sh\nexec cat\n', 0o755);
      t.register('--firefox-id', x, '--relay', echo);
    },
    firefox: { x: 'wrong reply', y: notFound } },
];

// What the add-on's answer comes to: a word for the table, and whether the
// add-on can work with the host.
function outcome(answer) {
  if (answer.error !== undefined) {
    if (answer.error === `No such native application ${hostName}`) return { word: notFound, works: false };
    if (answer.error === 'An unexpected error occurred') return { word: 'not started', works: false };
    return { word: answer.error, works: false };
  }
  const reply = answer.reply;
  if (reply?.ok === true) return { word: 'answered', works: true };
  if (typeof reply?.state === 'string') return { word: reply.state, works: false };
  return { word: 'wrong reply', works: false, reply };
}

// The add-ons each manifest Firefox reads allows, as x, y or the id itself.
function idsAllowed(files) {
  const ids = new Set();
  for (const file of files) {
    let manifest;
    try { manifest = JSON.parse(fs.readFileSync(file, 'utf8')); } catch { continue; }
    if (manifest?.name !== hostName || manifest?.type !== 'stdio') continue;
    for (const id of Array.isArray(manifest.allowed_extensions) ? manifest.allowed_extensions : []) {
      ids.add(id === x ? 'x' : id === y ? 'y' : id);
    }
  }
  return [...ids];
}

function check(place, ids) {
  return checkBrowser(place, 'firefox', ids.flatMap((id) => ['--firefox-id', id]));
}

let place, daemon, firefox, userRelay;

// The add-on in dir as an .xpi (a zip of its files), so that Firefox installs
// it for good and lists it in the profile's extensions.json, where check reads
// what is installed.
function xpiOf(dir, file) {
  const run = spawnSync('python3', ['-c', `
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w") as z:
    for name in sorted(os.listdir(sys.argv[1])):
        z.write(os.path.join(sys.argv[1], name), name)
`, dir, file], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`zip of ${dir}: ${run.stderr}`);
  return file;
}

before(async () => {
  if (!isolated) return;
  place = scratch();
  // The second add-on: the test add-on's code under an id of its own.
  const second = path.join(place.root, 'second-addon');
  fs.cpSync(firefoxExtension, second, { recursive: true });
  const manifest = JSON.parse(fs.readFileSync(path.join(second, 'manifest.json'), 'utf8'));
  manifest.browser_specific_settings.gecko.id = y;
  manifest.name += ' (second)';
  fs.writeFileSync(path.join(second, 'manifest.json'), JSON.stringify(manifest, null, 2));
  userRelay = path.join(place.home, '.local', 'bin', 'corvanthel-relay');
  fs.mkdirSync(path.dirname(userRelay), { recursive: true, mode: 0o755 });
  daemon = await startDaemon(place);
  firefox = await launchFirefox(place, { addons: [
    { extension: xpiOf(firefoxExtension, path.join(place.root, 'x.xpi')), addonId: x },
    { extension: xpiOf(second, path.join(place.root, 'y.xpi')), addonId: y }] });
}, { timeout: 180000 });

after(async () => {
  await firefox?.close();
  await daemon?.stop();
  place?.cleanup();
}, { timeout: 30000 });

for (const row of rows) {
  test(row.name, { skip, timeout: 120000 }, async () => {
    // Each row starts from no registration and a relay in its place.
    for (const args of [['unregister', '--browser', 'firefox'], ['unregister', '--system', '--browser', 'firefox']]) {
      register(place, args);
    }
    fs.rmSync(userFile(place.home), { force: true });
    fs.rmSync(systemFile, { force: true });
    fs.copyFileSync(programs.relay, userRelay);
    fs.chmodSync(userRelay, 0o755);
    await row.plant({
      home: place.home, userRelay,
      register: (...args) => {
        const run = register(place, ['register', '--browser', 'firefox', ...args]);
        if (run.status !== 0) throw new Error(`register ${args.join(' ')}: ${run.output}`);
      },
    });

    const [any, cx, cy] = await Promise.all([check(place, []), check(place, [x]), check(place, [y])]);
    const checks = { any, x: cx, y: cy };
    const answers = {};
    for (const [key, id] of [['x', x], ['y', y]]) {
      answers[key] = outcome(await firefox.callIn(id, 'oneShot', { op: 'ping', id: 'agree' }));
    }
    const allowed = idsAllowed([userFile(place.home), systemFile]);
    const table = JSON.stringify({ firefox: answers, checks, allowed }, null, 1);
    // The row plants what it says.
    for (const key of ['x', 'y']) {
      assert.ok([row.firefox[key]].flat().includes(answers[key].word),
                `Firefox answers ${key.toUpperCase()} ${answers[key].word}, not ${row.firefox[key]}\n${table}`);
    }
    // check agrees with the browser, add-on by add-on...
    for (const key of ['x', 'y']) {
      assert.equal(checks[key].works, answers[key].works,
                   `check --firefox-id ${key.toUpperCase()} says works=${checks[key].works}, Firefox answers ${answers[key].word}\n${table}`);
      assert.equal(checks[key].status, answers[key].works ? 0 : 1, table);
    }
    // ...and without an id, for every add-on a manifest it reads allows.
    const every = allowed.length > 0 && allowed.every((key) => answers[key]?.works === true);
    assert.equal(checks.any.works, every,
                 `check without an id says works=${checks.any.works}; allowed: ${allowed.join(', ') || 'none'}\n${table}`);
    console.log(`# ${row.name}: Firefox X ${answers.x.word}, Y ${answers.y.word}; check works: ` +
                `X ${checks.x.works}, Y ${checks.y.works}, any ${checks.any.works}`);
  });
}

// Firefox's own answer for its folders, asked over Marionette with system
// access, held against the files check looks at for Firefox (unregistered,
// its not_registered line names them in its order) and the catalog's row
// that --list-browsers prints. A build that does not name its Mozilla lib
// folder also looks at the other one (/usr/lib64 beside /usr/lib), a
// catalog folder that this Firefox does not read.
test('Firefox reads its manifests from the folders check and the catalog name', { skip, timeout: 180000 }, async () => {
  for (const args of [['unregister', '--browser', 'firefox'], ['unregister', '--system', '--browser', 'firefox']]) {
    register(place, args);
  }
  const own = await firefoxManifestFiles(place, hostName);
  assert.equal(own.user, userFile(place.home), 'the user folder Firefox gives');

  const run = spawnSync(programs.register, ['check', '--browser', 'firefox', '--json'],
                        { env: place.env, encoding: 'utf8', timeout: 60000 });
  const report = JSON.parse(run.stdout);
  const line = report.browsers[0].lines.find((l) => l.kind === 'not_registered');
  assert.ok(line, `check says nothing is registered:\n${run.stdout}`);
  const looked = line.looked_at.split(', ');

  const listed = register(place, ['--list-browsers']).output.split('\n')
    .map((l) => l.split('\t')).find((cells) => cells[0] === 'firefox');
  const catalog = [listed[2].replace(/^~/, place.home), ...listed[3].split(', ')]
    .map((dir) => path.join(dir, `${hostName}.json`));
  const table = JSON.stringify({ firefox: own, check: looked, catalog }, null, 1);
  // Firefox's two files first, in its order; whatever else check looks at
  // is a catalog folder for Firefox.
  assert.deepEqual(looked.slice(0, 2), [own.user, own.system], table);
  for (const file of [...looked, own.user, own.system]) assert.ok(catalog.includes(file), `${file} is not in the catalog\n${table}`);
  console.log(`# Firefox reads ${own.user}, then ${own.system}; check looks at ${looked.join(', ')}`);
});
