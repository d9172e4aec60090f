// The console as a user meets it: node console.js <sign-in page> <screenshot> <group> <topic>.
// A kafkajs member joins <group> on <topic> and stays while headless Chromium opens the
// sign-in page from disk, follows it to the overview, and reloads it. Prints one JSON line per
// page load with the URL and the page's text; the screenshot is taken after the reload.
'use strict';

const puppeteer = require('puppeteer-core');
const c = require('../kafkajs/common');

async function load(page, how) {
  await how();
  await page.waitForFunction(() => location.pathname.endsWith('/overview'), { timeout: 30000 });
  await page.waitForSelector('h2', { timeout: 30000 });
  const text = await page.evaluate(() => document.body.innerText);
  c.out({ url: page.url(), text });
}

c.run(async () => {
  const [signIn, screenshot, group, topic] = process.argv.slice(2);
  await c.registerCodecs();  // the agent answers fetches in LZ4
  const consumer = c.kafka('vt-console-member').consumer({ groupId: group });
  let joined;
  const join = new Promise((resolve) => (joined = resolve));
  consumer.on(consumer.events.GROUP_JOIN, () => joined());
  await consumer.connect();
  await consumer.subscribe({ topic, fromBeginning: true });
  await consumer.run({ eachMessage: async () => {} });
  await join;

  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // The tests run as root in a container, where Chromium's sandbox cannot start.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    await load(page, () => page.goto('file://' + signIn));
    await load(page, () => page.reload());
    await page.screenshot({ path: screenshot, fullPage: true });
  } finally {
    await browser.close();
    await consumer.disconnect();
  }
});
