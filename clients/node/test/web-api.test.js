// The page API a host writes against (run inside the Xvfb desktop): functions
// with arguments, where a load ended up, HTTP errors with their status.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { GlimselError, web } from "../dist/index.js";

let server;
let base;
before(async () => {
  server = createServer((req, res) => {
    const status = /^\/status\/(\d+)$/.exec(req.url);
    if (req.url === "/old") {
      res.writeHead(302, { location: "/new?x=1" });
      res.end();
    } else if (req.url === "/new?x=1") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>Moved « here »</title><p id=p>text</p>");
    } else if (status) {
      res.writeHead(Number(status[1]), { "content-type": "text/html" });
      res.end("<title>error page</title>");
    } else {
      res.writeHead(200, { "content-type": "text/html" });
      res.end("<!doctype html><title></title>");
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => server.close());

test("load() resolves with the address after redirects and the title; HTTP errors carry their status", async () => {
  const page = await web.open({ width: 320, height: 400 });
  try {
    assert.deepEqual(await page.load(`${base}/old`), { url: `${base}/new?x=1`, title: "Moved « here »" });
    assert.deepEqual(await page.load(`${base}/untitled`), { url: `${base}/untitled`, title: "" });
    for (const status of [400, 404, 500, 503]) {
      await assert.rejects(
        page.load(`${base}/status/${status}`),
        (e) => e instanceof web.HttpError && e instanceof GlimselError && e.httpStatus === status && e.code === "page" && e.message === `The website returned HTTP ${status}.`,
      );
    }
    // 399 is no error
    assert.equal((await page.load(`${base}/status/399`)).url, `${base}/status/399`);
    // other failures are no HttpError
    await assert.rejects(page.load("file:///etc/passwd"), (e) => e instanceof GlimselError && !(e instanceof web.HttpError) && e.httpStatus === undefined);
  } finally {
    await page.close();
  }
});

test("evaluate(fn, ...args): the function's source with JSON arguments, awaited", async () => {
  const page = await web.open({ width: 320, height: 400 });
  try {
    await page.load(`${base}/new?x=1`);
    assert.equal(await page.evaluate(() => document.title), "Moved « here »");
    assert.equal(await page.evaluate((a, b) => a + b.n, 2, { n: 3 }), 5);
    // texts that would break a pasted script, and values JSON changes
    const odd = "quote \" apostrophe ' backtick ` backslash \\ line\nsep \u2028 ${x} </script>";
    assert.equal(await page.evaluate((s) => s, odd), odd);
    assert.deepEqual(await page.evaluate((...a) => a, 1, null, undefined, [true], "x"), [1, null, null, [true], "x"]);
    assert.equal(await page.evaluate(async (ms) => new Promise((r) => setTimeout(() => r(`waited ${ms}`), ms)), 50), "waited 50");
    assert.equal(
      await page.evaluate(function named(sel) {
        return document.querySelector(sel).textContent; // a comment at the end
      }, "#p"),
      "text",
    );
    assert.equal(await page.evaluate("document.querySelector('#p').id"), "p");
    await assert.rejects(page.evaluate((id) => document.getElementById(id).missing.x, "p"), (e) => e instanceof GlimselError && e.code === "page");
    await assert.rejects(page.evaluate("1", 2), { code: "argument" });
    await assert.rejects(page.evaluate((n) => n, 1n), { code: "argument" });
  } finally {
    await page.close();
  }
});
