#!/usr/bin/env node
// What an extension author feels: in headless Chromium with the test
// extension, the time of N sendNativeMessage calls (a host process each) and
// of N round trips on one connectNative port, with the relay as the host and
// with a minimal forwarder as the host, both against the stand-in daemon.
// Prints medians and 90th percentiles in milliseconds, and the ratios.
//
// usage: CORVANTHEL_RELAY=RELAY BENCH_MINIMAL_HOST=HOST CORVANTHEL_STANDIN=DAEMON \
//          node browser-test/bench-roundtrip.mjs [--count N] [--rounds R]
//   --count N   calls and port round trips per host and round (default 200)
//   --rounds R  the hosts take turns R times, to spread drift (default 2)
//   CHROMIUM=FILE  the browser to drive (default: chromium on PATH)
// Needs the browser tests' npm packages (bash browser-test/setup.sh).
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import {
  extensionId, findChromium, hostName, inWorker, launchChromium, scratch, startDaemon,
} from './lib/harness.mjs';

function usage(message) {
  if (message) console.error(`bench-roundtrip: ${message}`);
  console.error('usage: CORVANTHEL_RELAY=RELAY BENCH_MINIMAL_HOST=HOST CORVANTHEL_STANDIN=DAEMON ' +
                'node bench-roundtrip.mjs [--count N] [--rounds R]');
  process.exit(2);
}

let options;
try {
  options = parseArgs({ options: { count: { type: 'string', default: '200' },
                                   rounds: { type: 'string', default: '2' } } }).values;
} catch (error) {
  usage(error.message);
}
const count = Number(options.count);
const rounds = Number(options.rounds);
if (!Number.isInteger(count) || count < 1) usage('--count takes a positive integer');
if (!Number.isInteger(rounds) || rounds < 1) usage('--rounds takes a positive integer');

const hosts = [
  { name: 'corvanthel-relay', variable: 'CORVANTHEL_RELAY', stamped: true },
  { name: 'minimal host', variable: 'BENCH_MINIMAL_HOST', stamped: false },
];
for (const host of hosts) {
  const file = process.env[host.variable];
  if (!file) usage(`${host.variable} is not set`);
  host.file = path.resolve(file);
  try {
    fs.accessSync(host.file, fs.constants.X_OK);
  } catch {
    usage(`${host.variable}: ${host.file} is not an executable`);
  }
  host.oneShot = [];
  host.port = [];
}
if (!process.env.CORVANTHEL_STANDIN) usage('CORVANTHEL_STANDIN is not set');

// The browser reads the manifest at every connect, so rewriting it switches
// the host without a new browser.
function installHost(place, host) {
  const dir = path.join(place.home, '.config', 'chromium', 'NativeMessagingHosts');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, `${hostName}.json`), JSON.stringify({
    name: hostName, description: host.name, path: host.file, type: 'stdio',
    allowed_origins: [`chrome-extension://${extensionId}/`],
  }));
}

// A run that met an error measures nothing: stop there. The stamp tells the
// relay's replies from the forwarder's, so each figure is the host it names.
function checked(host, result, what) {
  if (result.error) throw new Error(`${host.name}, ${what}: ${result.error}`);
  if (('hv' in result.last) !== host.stamped) {
    throw new Error(`${host.name}, ${what}: the reply came from another host: ${JSON.stringify(result.last)}`);
  }
  return result.ms;
}

function quantile(sorted, q) {
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  const high = Math.ceil(at);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
}
function summary(ms) {
  const sorted = [...ms].sort((a, b) => a - b);
  return { median: quantile(sorted, 0.5), p90: quantile(sorted, 0.9) };
}

async function measure(worker) {
  const request = { op: 'ping' };
  // A few calls first, so the first figures do not carry the browser's own
  // warm-up.
  for (const host of hosts) {
    installHost(place, host);
    checked(host, await inWorker(worker, 'timeOneShots', request, 5), 'warm-up');
  }
  for (let round = 0; round < rounds; round++) {
    for (const host of hosts) {
      installHost(place, host);
      const oneShot = await inWorker(worker, 'timeOneShots', request, count);
      host.oneShot.push(...checked(host, oneShot, 'sendNativeMessage'));
      const port = await inWorker(worker, 'timePort', request, count);
      host.port.push(...checked(host, port, 'port round trips'));
    }
  }
}

function report(version) {
  const figure = (x) => x.toFixed(2).padStart(9);
  const ratio = (a, b) => (a / b).toFixed(2).padStart(9);
  const row = (name, cells) => name.padEnd(18) + cells.slice(0, 2).join('') + '   ' + cells.slice(2).join('');
  console.log(`real-browser round trips: headless Chromium ${version} (${findChromium()}), stand-in daemon;`);
  console.log(`requests {"op":"ping","id":N}; ${count * rounds} calls per figure ` +
              `(${rounds} round${rounds === 1 ? '' : 's'} of ${count}, the hosts taking turns);`);
  console.log('milliseconds, timed in the extension\'s service worker, whose clock ticks in steps of about 0.1 ms');
  console.log('');
  console.log(row('', ['   sendNativeMessage', '', '   port round trip', '']));
  console.log(row('host', ['median', 'p90', 'median', 'p90'].map((c) => c.padStart(9))));
  const rows = hosts.map((host) => ({ host, one: summary(host.oneShot), port: summary(host.port) }));
  for (const { host, one, port } of rows) {
    console.log(row(host.name, [one.median, one.p90, port.median, port.p90].map(figure)));
  }
  const [relay, minimal] = rows;
  console.log(row('relay / minimal', [ratio(relay.one.median, minimal.one.median), ratio(relay.one.p90, minimal.one.p90),
                                      ratio(relay.port.median, minimal.port.median), ratio(relay.port.p90, minimal.port.p90)]));
}

const place = scratch();
let daemon, browser;
try {
  daemon = await startDaemon(place);
  installHost(place, hosts[0]);
  browser = await launchChromium(place);
  await measure(browser.worker);
  report(browser.context.browser()?.version() ?? '(version unknown)');
} catch (error) {
  console.error(`bench-roundtrip: ${error.message}`);
  process.exitCode = 1;
} finally {
  await browser?.context.close();
  await daemon?.stop();
  place.cleanup();
}
