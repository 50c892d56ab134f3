// The launcher page in headless Chromium, with a stand-in for the shell's page interface that
// records every call, delivers events on demand and answers `launcher_status` only when told.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.MORVANE_SOURCE_DIR ?? path.resolve(here, "../..");
const outputDir = process.env.MORVANE_PAGE_OUTPUT_DIR ?? path.join(sourceDir, "tests/output/page");
const pageUrl = pathToFileURL(path.join(sourceDir, "launcher/index.html")).href;
const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const windowSize = { width: 1280, height: 840 };

// Runs in the page before its own script. Every promise the page gets is held until the test
// settles it, so races between pushed events and command answers can be staged in any order.
function installShellStub({ holdListen }) {
  const stub = {
    invokes: [],
    listeners: [],
    pending: [],
    listenGate: null,
    emit(event, payload) {
      for (const listener of stub.listeners) {
        if (listener.event === event) listener.handler(payload);
      }
    },
    settle(command, outcome, value) {
      const index = stub.pending.findIndex((call) => call.command === command);
      if (index < 0) throw new Error(`no pending ${command} call`);
      const [call] = stub.pending.splice(index, 1);
      call[outcome](value);
    },
  };
  let openGate;
  const gate = new Promise((resolve) => (openGate = resolve));
  stub.listenGate = openGate;
  if (!holdListen) openGate();
  window.__shellStub = stub;
  window.shell = {
    invoke(command, args) {
      stub.invokes.push({ command, args: args === undefined ? null : args });
      return new Promise((resolve, reject) => stub.pending.push({ command, resolve, reject }));
    },
    listen(event, handler) {
      stub.listeners.push({ event, handler });
      return gate.then(() => () => {});
    },
  };
}

let browser;
before(async () => {
  mkdirSync(outputDir, { recursive: true });
  const runningAsRoot = process.getuid?.() === 0;
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: runningAsRoot ? ["--no-sandbox"] : [],
  });
});
after(async () => {
  await browser?.close();
});

// Opens the page in its own context. Uncaught errors and unhandled rejections on the page fail
// the test through `close()`.
async function openLauncher({ shell = true, holdListen = false, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ viewport: windowSize, colorScheme });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error.message));
  if (shell) await page.addInitScript(installShellStub, { holdListen });
  await page.goto(pageUrl);

  const launcher = {
    page,
    async statusRequested() {
      await page.waitForFunction(() =>
        window.__shellStub.pending.some((call) => call.command === "launcher_status"),
      );
    },
    async push(status) {
      await page.evaluate((s) => window.__shellStub.emit("launcher://status", s), status);
    },
    async answer(command, value) {
      await page.evaluate(([c, v]) => window.__shellStub.settle(c, "resolve", v), [command, value]);
    },
    async refuse(command, text) {
      await page.evaluate(([c, t]) => window.__shellStub.settle(c, "reject", t), [command, text]);
    },
    async invokes() {
      return page.evaluate(() => window.__shellStub.invokes);
    },
    async view() {
      return page.evaluate(() => {
        const byId = (id) => document.getElementById(id);
        const [track, bar, error, retry] = ["track", "bar", "error", "retry"].map(byId);
        return {
          message: byId("message").textContent,
          trackShown: getComputedStyle(track).display !== "none",
          indeterminate: track.classList.contains("indeterminate"),
          barWidth: bar.style.width,
          barAnimation: getComputedStyle(bar).animationName,
          errorShown: getComputedStyle(error).display !== "none",
          detail: byId("detail").textContent,
          retryDisabled: retry.disabled,
        };
      });
    },
    async close() {
      // Lets any rejection the page left unhandled surface before the verdict.
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      await context.close();
      assert.deepEqual(pageErrors, [], "the page raised uncaught errors");
    },
  };
  return launcher;
}

// Opens the page and waits until it listens and has asked for the current status.
async function openReadyLauncher(options) {
  const launcher = await openLauncher(options);
  await launcher.statusRequested();
  return launcher;
}

function status(seq, phase, message, { progress = null, detail = null } = {}) {
  return { seq, phase, message, progress, detail };
}

const initialStatus = status(0, "checking", "");
const downloading = (seq, progress) =>
  status(seq, "downloading", "Downloading Morvane engine… 40 / 80 MB", { progress });
const checking = (seq) => status(seq, "checking", "Checking for updates…");
const failure = status(4, "error", "Morvane couldn't start", {
  detail:
    "server did not become healthy within 30s\n--- server.log (last lines) ---\n" +
    "Error: listen EADDRINUSE: address already in use 127.0.0.1:47147",
});

describe("status ordering", () => {
  // Each step arrives either as a pushed event or as the answer to `launcher_status`.
  const cases = [
    {
      name: "a late answer never overwrites a newer event",
      steps: [
        ["event", status(3, "downloading", "Downloading Morvane engine… 12 MB")],
        ["answer", checking(2)],
      ],
      shown: "Downloading Morvane engine… 12 MB",
    },
    {
      name: "an answer newer than the events is shown",
      steps: [
        ["event", checking(1)],
        ["answer", status(2, "installing", "Verifying and installing…")],
      ],
      shown: "Verifying and installing…",
    },
    {
      name: "an event repeating the shown seq is ignored",
      steps: [
        ["answer", status(5, "starting", "Starting Morvane 2.4.0…")],
        ["event", status(5, "ready", "Opening Morvane…")],
      ],
      shown: "Starting Morvane 2.4.0…",
    },
    {
      name: "an event older than the shown one is ignored",
      steps: [
        ["answer", status(7, "starting", "Starting Morvane 2.4.0…")],
        ["event", status(6, "installing", "Verifying and installing…")],
      ],
      shown: "Starting Morvane 2.4.0…",
    },
    {
      name: "events in order replace each other",
      steps: [
        ["event", checking(1)],
        ["event", status(2, "downloading", "Downloading Morvane engine… 3 / 80 MB")],
        ["event", status(3, "installing", "Verifying and installing…")],
      ],
      shown: "Verifying and installing…",
    },
  ];
  for (const { name, steps, shown } of cases) {
    it(name, async () => {
      const launcher = await openReadyLauncher();
      for (const [via, value] of steps) {
        if (via === "event") await launcher.push(value);
        else await launcher.answer("launcher_status", value);
      }
      assert.equal((await launcher.view()).message, shown);
      await launcher.close();
    });
  }

  it("listens for events before it asks for the current status", async () => {
    const launcher = await openLauncher({ holdListen: true });
    await launcher.page.waitForFunction(() => window.__shellStub.listeners.length === 1);
    assert.deepEqual(await launcher.invokes(), [], "asked before the listener was in place");
    await launcher.page.evaluate(() => window.__shellStub.listenGate());
    await launcher.statusRequested();
    assert.deepEqual(await launcher.invokes(), [{ command: "launcher_status", args: null }]);
    const listeners = await launcher.page.evaluate(() =>
      window.__shellStub.listeners.map((listener) => listener.event),
    );
    assert.deepEqual(listeners, ["launcher://status"]);
    await launcher.close();
  });
});

describe("status line and progress bar", () => {
  it("the initial status keeps the loading look", async () => {
    const launcher = await openReadyLauncher();
    await launcher.answer("launcher_status", initialStatus);
    assert.deepEqual(await launcher.view(), {
      message: "Starting…",
      trackShown: true,
      indeterminate: true,
      barWidth: "",
      barAnimation: "slide",
      errorShown: false,
      detail: "",
      retryDisabled: false,
    });
    // Accepted, not ignored: seq 0 now counts as shown.
    await launcher.push(status(0, "downloading", "Downloading Morvane engine… 1 MB"));
    assert.equal((await launcher.view()).message, "Starting…");
    await launcher.close();
  });

  it("an empty message leaves the previous line", async () => {
    const launcher = await openReadyLauncher();
    await launcher.push(checking(1));
    await launcher.push(status(2, "checking", ""));
    assert.equal((await launcher.view()).message, "Checking for updates…");
    await launcher.close();
  });

  const progressCases = [
    { progress: null, indeterminate: true, barWidth: "", barAnimation: "slide" },
    { progress: 0, indeterminate: false, barWidth: "0%", barAnimation: "none" },
    { progress: 0.004, indeterminate: false, barWidth: "0%", barAnimation: "none" },
    { progress: 0.005, indeterminate: false, barWidth: "1%", barAnimation: "none" },
    { progress: 0.125, indeterminate: false, barWidth: "13%", barAnimation: "none" },
    // 0.285 × 100 is 28.499999999999996 in binary floating point, below the half.
    { progress: 0.285, indeterminate: false, barWidth: "28%", barAnimation: "none" },
    { progress: 0.5, indeterminate: false, barWidth: "50%", barAnimation: "none" },
    { progress: 0.995, indeterminate: false, barWidth: "100%", barAnimation: "none" },
    { progress: 1, indeterminate: false, barWidth: "100%", barAnimation: "none" },
  ];
  for (const { progress, ...expected } of progressCases) {
    it(`progress ${progress} shows ${expected.barWidth || "the sliding bar"}`, async () => {
      const launcher = await openReadyLauncher();
      await launcher.push(downloading(1, progress));
      const { indeterminate, barWidth, barAnimation } = await launcher.view();
      assert.deepEqual({ indeterminate, barWidth, barAnimation }, expected);
      await launcher.close();
    });
  }

  it("losing the progress brings back the sliding bar at 35% of the track", async () => {
    const launcher = await openReadyLauncher();
    await launcher.push(downloading(1, 0.1));
    await launcher.push(status(2, "installing", "Verifying and installing…"));
    const view = await launcher.view();
    assert.equal(view.indeterminate, true);
    assert.equal(view.barWidth, "");
    assert.equal(view.barAnimation, "slide");
    // Layout widths: the slide moves the bar with a transform, which must not count here.
    const widths = await launcher.page.evaluate(() => ({
      bar: document.getElementById("bar").offsetWidth,
      track: document.getElementById("track").offsetWidth,
    }));
    assert.deepEqual(widths, { bar: 84, track: 240 });
    await launcher.close();
  });

  it("markup in a message or a detail shows as characters", async () => {
    const markup = '<b>bold</b> <img src="x" onerror="window.__injected = true">';
    const launcher = await openReadyLauncher();
    await launcher.push(status(1, "error", markup, { detail: markup }));
    const rendered = await launcher.page.evaluate(() => ({
      elements: document.querySelectorAll("#message *, #detail *").length,
      injected: window.__injected === true,
    }));
    assert.deepEqual(rendered, { elements: 0, injected: false });
    const { message, detail } = await launcher.view();
    assert.deepEqual({ message, detail }, { message: markup, detail: markup });
    await launcher.close();
  });
});

describe("error panel and Retry", () => {
  it("a failure hides the track and shows the detail with an enabled Retry", async () => {
    const launcher = await openReadyLauncher();
    await launcher.push(downloading(3, 0.5));
    await launcher.push(failure);
    const view = await launcher.view();
    assert.equal(view.message, "Morvane couldn't start");
    assert.equal(view.trackShown, false);
    assert.equal(view.errorShown, true);
    assert.equal(view.detail, failure.detail);
    assert.equal(view.retryDisabled, false);
    await launcher.close();
  });

  it("leaving the error clears the detail and hides the panel", async () => {
    const launcher = await openReadyLauncher();
    await launcher.answer("launcher_status", failure);
    await launcher.push(checking(failure.seq + 1));
    const view = await launcher.view();
    assert.deepEqual(
      { trackShown: view.trackShown, errorShown: view.errorShown, detail: view.detail },
      { trackShown: true, errorShown: false, detail: "" },
    );
    await launcher.close();
  });

  it("Retry disables at once, asks for a new boot and waits for the next status", async () => {
    const launcher = await openReadyLauncher();
    await launcher.push(failure);
    await launcher.page.click("#retry");
    assert.equal((await launcher.view()).retryDisabled, true);
    const invokes = await launcher.invokes();
    assert.deepEqual(invokes.at(-1), { command: "launcher_retry", args: null });

    // The answer itself changes nothing; nor does a status that is not newer.
    await launcher.answer("launcher_retry", null);
    await launcher.push(status(failure.seq, "error", "Morvane couldn't start", { detail: "old" }));
    assert.equal((await launcher.view()).retryDisabled, true);

    await launcher.push(checking(failure.seq + 1));
    const view = await launcher.view();
    assert.deepEqual(
      { retryDisabled: view.retryDisabled, errorShown: view.errorShown, message: view.message },
      { retryDisabled: false, errorShown: false, message: "Checking for updates…" },
    );
    await launcher.close();
  });

  it("a second failure after Retry enables the button again", async () => {
    const launcher = await openReadyLauncher();
    await launcher.push(failure);
    await launcher.page.click("#retry");
    await launcher.push(checking(failure.seq + 1));
    await launcher.push({ ...failure, seq: failure.seq + 2, detail: "again" });
    const view = await launcher.view();
    assert.deepEqual(
      { retryDisabled: view.retryDisabled, errorShown: view.errorShown, detail: view.detail },
      { retryDisabled: false, errorShown: true, detail: "again" },
    );
    await launcher.close();
  });

  it("a refused Retry enables the button again", async () => {
    const launcher = await openReadyLauncher();
    await launcher.push(failure);
    await launcher.page.click("#retry");
    await launcher.refuse("launcher_retry", "Command launcher_retry not allowed by ACL");
    await launcher.page.waitForFunction(() => !document.getElementById("retry").disabled);
    await launcher.close();
  });
});

describe("without a working shell", () => {
  it("opened in a plain browser it shows the loading state", async () => {
    const launcher = await openLauncher({ shell: false });
    const view = await launcher.view();
    assert.equal(view.message, "Starting…");
    assert.equal(view.indeterminate, true);
    assert.equal(view.errorShown, false);
    await launcher.close();
  });

  it("a refused status request still leaves events working", async () => {
    const launcher = await openReadyLauncher();
    await launcher.refuse("launcher_status", "Command launcher_status not allowed by ACL");
    await launcher.push(checking(1));
    assert.equal((await launcher.view()).message, "Checking for updates…");
    await launcher.close();
  });
});

describe("layout", () => {
  it("the drag strip covers the top 40 px and the content sits in the centre", async () => {
    const launcher = await openReadyLauncher();
    const boxes = await launcher.page.evaluate(() => {
      const box = (element) => {
        const { x, y, width, height } = element.getBoundingClientRect();
        return { x, y, width, height };
      };
      const drag = document.querySelector(".drag");
      return {
        drag: box(drag),
        dragMarked: drag.hasAttribute("data-shell-drag-region"),
        icon: box(document.querySelector("main img")),
        track: box(document.getElementById("track")),
      };
    });
    assert.deepEqual(boxes.drag, { x: 0, y: 0, width: windowSize.width, height: 40 });
    assert.equal(boxes.dragMarked, true);
    assert.deepEqual([boxes.icon.width, boxes.icon.height], [72, 72]);
    assert.deepEqual([boxes.track.width, boxes.track.height], [240, 4]);
    assert.equal(boxes.track.x + boxes.track.width / 2, windowSize.width / 2);
    await launcher.close();
  });
});

describe("colour schemes", () => {
  const hex = (value) => {
    const [r, g, b] = [1, 3, 5].map((i) => parseInt(value.slice(i, i + 2), 16));
    return `rgb(${r}, ${g}, ${b})`;
  };
  const palettes = {
    light: {
      bg: "#fafafa", fg: "#18181b", muted: "#71717a", track: "#e4e4e7",
      bar: "#18181b", panel: "#f4f4f5", danger: "#b91c1c",
    },
    dark: {
      bg: "#0a0a0b", fg: "#fafafa", muted: "#a1a1aa", track: "#27272a",
      bar: "#fafafa", panel: "#18181b", danger: "#f87171",
    },
  };

  for (const [colorScheme, palette] of Object.entries(palettes)) {
    it(`${colorScheme} appearance uses its palette everywhere`, async () => {
      const launcher = await openReadyLauncher({ colorScheme });
      await launcher.push(downloading(1, 0.5));
      // The bar eases to its new width; the picture should show where it settles.
      await launcher.page.waitForFunction(
        () => document.getElementById("bar").getBoundingClientRect().width === 120,
      );
      await launcher.page.screenshot({ path: path.join(outputDir, `working-${colorScheme}.png`) });
      const working = await launcher.page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          bodyBackground: style("body").backgroundColor,
          bodyText: style("body").color,
          message: style("#message").color,
          track: style("#track").backgroundColor,
          bar: style("#bar").backgroundColor,
        };
      });
      assert.deepEqual(working, {
        bodyBackground: hex(palette.bg),
        bodyText: hex(palette.fg),
        message: hex(palette.muted),
        track: hex(palette.track),
        bar: hex(palette.bar),
      });

      await launcher.push({ ...failure, seq: 2 });
      await launcher.page.screenshot({ path: path.join(outputDir, `error-${colorScheme}.png`) });
      const failed = await launcher.page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          detailBackground: style("#detail").backgroundColor,
          detailText: style("#detail").color,
          retryBackground: style("#retry").backgroundColor,
          retryText: style("#retry").color,
        };
      });
      assert.deepEqual(failed, {
        detailBackground: hex(palette.panel),
        detailText: hex(palette.danger),
        retryBackground: hex(palette.fg),
        retryText: hex(palette.bg),
      });
      await launcher.close();
    });
  }
});
