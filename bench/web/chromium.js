// The Chromium side of the website capture benchmark, through playwright-core
// and Debian's chromium (no browser download).
//
//   node chromium.js start ROUNDS          launch to a usable page, fresh profile each time
//   node chromium.js shots URL ROUNDS      viewport screenshots at 1280x720, scale 2
//
// Prints one JSON line per measurement.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const flags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'glimsel-bench-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: flags,
    viewport: { width: 1280, height: 720 }, deviceScaleFactor: 2,
  });
  const page = context.pages()[0] || await context.newPage();
  return { context, page, profile };
}

async function close(b) {
  await b.context.close();
  fs.rmSync(b.profile, { recursive: true, force: true });
}

// Width and height of a PNG or JPEG file.
function size(data) {
  if (data[0] === 0x89) return [data.readUInt32BE(16), data.readUInt32BE(20)];
  for (let i = 2; i + 9 < data.length;) {
    const marker = data[i + 1], length = data.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return [data.readUInt16BE(i + 7), data.readUInt16BE(i + 5)];
    i += 2 + length;
  }
  return [0, 0];
}

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

async function start(rounds) {
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    const b = await launch();
    await b.page.evaluate('1');
    console.log(JSON.stringify({ what: 'start', ms: ms(t0) }));
    await close(b);
  }
}

async function shots(url, rounds) {
  const b = await launch();
  await b.page.goto(url, { waitUntil: 'load' });
  await b.page.waitForTimeout(500);
  // Emulation is per session: this one renders at the same 2 device pixels per CSS pixel.
  const cdp = await b.context.newCDPSession(b.page);
  await cdp.send('Emulation.setDeviceMetricsOverride',
    { width: 1280, height: 720, deviceScaleFactor: 2, mobile: false });
  const ways = {
    png: () => b.page.screenshot({ type: 'png' }),
    png_fast: async () => Buffer.from((await cdp.send('Page.captureScreenshot',
      { format: 'png', optimizeForSpeed: true })).data, 'base64'),
    jpeg65: () => b.page.screenshot({ type: 'jpeg', quality: 65 }),
  };
  for (const [name, shoot] of Object.entries(ways)) {
    await shoot();  // warm-up
    for (let i = 0; i < rounds; i++) {
      const t0 = process.hrtime.bigint();
      const data = await shoot();
      const t = ms(t0);
      const [w, h] = size(data);
      if (w !== 2560 || h !== 1440) throw new Error(`${name} screenshot measures ${w}x${h}`);
      console.log(JSON.stringify({ what: name, ms: t, bytes: data.length }));
    }
  }
  await close(b);
}

(async () => {
  const [mode, a, b] = process.argv.slice(2);
  if (mode === 'start') await start(Number(a));
  else if (mode === 'shots') await shots(a, Number(b));
  else { console.error('usage: chromium.js start ROUNDS | shots URL ROUNDS'); process.exit(2); }
})().catch((e) => { console.error(e); process.exit(1); });
