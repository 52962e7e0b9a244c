// The operator and preview pages in Debian's chromium, driven as a streamer drives them, against
// the real operator service (velbrook-operator-host --ui), the relay emulator, the armory emulator
// (its built-in seed knows the session's character, gear and abilities) and a game session played
// by the shipped addon. The bridge is injected before the pages' scripts run, so the pages
// keep the same strict policy as in the window. Screenshots of every step are kept in the
// artifacts folder.
//
// Needs: VELBROOK_RELAY_EMULATOR, VELBROOK_ARMORY_EMULATOR, VELBROOK_OPERATOR_HOST, VELBROOK_GAME_SESSION (programs),
// VELBROOK_SOURCE_ROOT, VELBROOK_BROWSER_ARTIFACTS; CHROMIUM (default /usr/lib/chromium/chromium).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
};
const SOURCE = env("VELBROOK_SOURCE_ROOT");
const ARTIFACTS = env("VELBROOK_BROWSER_ARTIFACTS");
const CHANNEL = { id: "4242", login: "pagestreamer" };
const ICON_HOSTS = ["armory.returnofreckoning.com", "killboard.returnofreckoning.com"];

const work = fs.mkdtempSync(path.join(os.tmpdir(), "velbrook-pages-"));
const children = [];
let relay, host, browser, context;

// A child program whose output goes to a file in the work folder.
function start(name, program, args, extraEnv) {
  const out = fs.openSync(path.join(work, `${name}.out`), "w");
  const err = fs.openSync(path.join(work, `${name}.err`), "w");
  const child = spawn(program, args, { env: { ...process.env, ...extraEnv }, stdio: ["ignore", out, err] });
  children.push(child);
  return child;
}

async function until(what, check, seconds = 30) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The emulator's local control endpoints (what Twitch and the relay's own page do).
function emulator(method, route, body) {
  const url = new URL(route, relay.base_url);
  return new Promise((resolve, reject) => {
    const request = https.request(url, { method, ca: fs.readFileSync(relay.ca_file), headers: { "Content-Type": "application/json" } }, (response) => {
      let text = "";
      response.on("data", (chunk) => (text += chunk));
      response.on("end", () => resolve({ status: response.statusCode, body: text ? JSON.parse(text) : null }));
    });
    request.on("error", reject);
    if (body !== undefined) request.write(JSON.stringify(body));
    request.end();
  });
}
async function served() {
  const answer = await emulator("GET", `/__emulator/state/${CHANNEL.id}`);
  return answer.status === 200 && answer.body.document && answer.body.document.character ? answer.body.document : null;
}

// What the armory added to a public state: the character's armory id, the armory icons of items
// and talismans, and the abilities that carry metadata.
function enrichment(state) {
  let icons = 0;
  for (const slot of (state.equipped_gear && state.equipped_gear.slots) || []) {
    const item = slot.item || {};
    if ("armory_icon" in item) icons += 1;
    for (const t of item.talisman_slots || []) if (t.talisman && "armory_icon" in t.talisman) icons += 1;
  }
  const abilities = Object.keys((state.build && state.build.abilities) || {}).length;
  const armoryId = state.character && state.character.armory_id;
  return { armoryId, icons, abilities, complete: Boolean(armoryId && icons && abilities) };
}

async function hostCall(prefix, operation, argumentsText) {
  const response = await fetch(`http://127.0.0.1:${host.port}/${prefix}/${operation}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${host.token}`, "Content-Type": "application/json" },
    body: argumentsText,
  });
  return response.text();
}

// A page with the bridge in place before its scripts run, and every request it makes noted.
async function openPage(file, prefix) {
  const page = await context.newPage();
  page.requests = [];
  page.on("request", (request) => page.requests.push(request.url()));
  await page.exposeFunction("velbrookTestBridge", (operation, argumentsText) => hostCall(prefix, operation, argumentsText));
  await page.goto(`http://127.0.0.1:${host.port}/ui/${file}`);
  return page;
}

let step = 0;
async function snap(page, name) {
  step += 1;
  await page.screenshot({ path: path.join(ARTIFACTS, `${String(step).padStart(2, "0")}-${name}.png`), fullPage: true });
}

// An installed layout of the program's data, so that this run's process files (the event log
// among them) go to its own per-user folders and not into the source tree's, which other tests
// share. The addon is a copy (its sync refuses linked sources); the rest is linked.
function resourceRoot() {
  const root = path.join(work, "share", "velbrook");
  fs.mkdirSync(root, { recursive: true });
  for (const name of ["addon", "schemas", "data", "VERSION"])
    fs.cpSync(path.join(SOURCE, name), path.join(root, name), { recursive: true });
  for (const name of ["companion", "frontend"]) fs.symlinkSync(path.join(SOURCE, name), path.join(root, name));
  return root;
}

before(async () => {
  fs.rmSync(ARTIFACTS, { recursive: true, force: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const folders = {};
  for (const name of ["appdata", "localappdata", "home", "xdg-cache", "xdg-config", "xdg-data", "xdg-state"]) {
    folders[name] = path.join(work, name);
    fs.mkdirSync(folders[name]);
  }
  Object.assign(process.env, {
    APPDATA: folders.appdata,
    LOCALAPPDATA: folders.localappdata,
    HOME: folders.home,
    XDG_CACHE_HOME: folders["xdg-cache"],
    XDG_CONFIG_HOME: folders["xdg-config"],
    XDG_DATA_HOME: folders["xdg-data"],
    XDG_STATE_HOME: folders["xdg-state"],
    VELBROOK_STATE_DB: path.join(folders.appdata, "companion-state.sqlite3"),
    VELBROOK_RESOURCE_ROOT: resourceRoot(),
  });

  start("relay", env("VELBROOK_RELAY_EMULATOR"), ["--port", "0", "--state-dir", path.join(work, "relay")]);
  relay = await until("the relay emulator", () => {
    const text = fs.readFileSync(path.join(work, "relay.out"), "utf8");
    return text.includes("\n") ? JSON.parse(text.split("\n")[0]) : null;
  });
  start("armory", env("VELBROOK_ARMORY_EMULATOR"), ["--port", "0", "--state-dir", path.join(work, "armory")]);
  const armory = await until("the armory emulator", () => {
    const text = fs.readFileSync(path.join(work, "armory.out"), "utf8");
    return text.includes("\n") ? JSON.parse(text.split("\n")[0]) : null;
  });
  fs.writeFileSync(path.join(work, "dev-settings.json"), JSON.stringify({ relay_base_url: relay.base_url, armory_graphql_url: armory.graphql_url }));
  process.env.VELBROOK_DEV_SETTINGS = path.join(work, "dev-settings.json");
  // One file trusts both emulators.
  const trusted = path.join(work, "emulators-ca.pem");
  fs.writeFileSync(trusted, fs.readFileSync(relay.ca_file, "utf8") + fs.readFileSync(armory.ca_file, "utf8"));
  process.env.VELBROOK_EXTRA_CA_FILE = trusted;

  const tokenFile = path.join(work, "host-token");
  const portFile = path.join(work, "host-port");
  start("host", env("VELBROOK_OPERATOR_HOST"), ["--token-file", tokenFile, "--port-file", portFile, "--ui", path.join(SOURCE, "companion/ui")]);
  host = await until("the operator host", () =>
    fs.existsSync(portFile) && fs.readFileSync(portFile, "utf8").trim()
      ? { port: Number(fs.readFileSync(portFile, "utf8").trim()), token: fs.readFileSync(tokenFile, "utf8").trim() }
      : null
  );

  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/lib/chromium/chromium", headless: true });
  context = await browser.newContext({
    viewport: { width: 1220, height: 820 },
    colorScheme: "dark",
    extraHTTPHeaders: { Authorization: `Bearer ${host.token}` },
  });
  // Nothing leaves this machine in a test: the icon hosts answer as if they were unreachable.
  for (const iconHost of ICON_HOSTS) await context.route(`https://${iconHost}/**`, (route) => route.abort());
});

after(async () => {
  if (browser) await browser.close();
  for (const child of children.reverse()) {
    if (child.exitCode !== null) continue;
    child.kill("SIGTERM");
    await new Promise((resolve) => child.once("exit", resolve));
  }
  fs.rmSync(work, { recursive: true, force: true });
});

test("a streamer goes from a fresh start to a published character by clicking, and back", async () => {
  const page = await openPage("index.html", "call");
  try {
    await streamerJourney(page);
  } catch (failure) {
    await snap(page, "failed-here");
    throw failure;
  }
});

async function streamerJourney(page) {
  const dialogButton = (name) => page.locator("#confirm").getByRole("button", { name });

  // A game install as the client lays it out; the session that plays in it comes later.
  const game = path.join(work, "Return of Reckoning");
  fs.mkdirSync(game);
  for (const marker of ["interface.myp", "data.myp", "WAR.exe"]) fs.writeFileSync(path.join(game, marker), "");

  await page.getByRole("heading", { name: "Set up the Companion" }).waitFor();
  await page.getByText("Viewers see nothing right now.").waitFor();
  await snap(page, "fresh-start");
  // The keyboard starts at the skip link.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to the main view");

  // The only thing typed: the game folder.
  await page.getByLabel("Game folder").fill(game);
  await page.getByRole("button", { name: "Use this folder" }).click();
  await page.getByRole("button", { name: "Install the addon" }).waitFor();
  await snap(page, "game-found");
  await page.getByRole("button", { name: "Install the addon" }).click();
  await page.getByRole("button", { name: "Velbrook is enabled in the game" }).waitFor();
  assert.ok(fs.existsSync(path.join(game, "Interface/AddOns/Velbrook/Velbrook.mod")));
  await snap(page, "addon-installed");

  // The streamer starts the game and logs in.
  start("game", env("VELBROOK_GAME_SESSION"), ["--game-root", game, "--seconds", "900", "--realtime"]);
  await until("the bridge log", () => fs.existsSync(path.join(game, "logs/Velbrook.log")));
  await page.getByRole("button", { name: "Velbrook is enabled in the game" }).click();

  await page.getByRole("button", { name: "Go to Twitch" }).click();
  await page.locator("#twitch").getByRole("button", { name: "Connect Twitch" }).click();
  const code = (await page.locator("#pair-code").textContent({ timeout: 20000 })).trim();
  assert.match(code, /\S{4,}/);
  await page.getByRole("button", { name: "Copy the code" }).waitFor();
  await page.getByRole("button", { name: "Open the Twitch dashboard" }).waitFor();
  await snap(page, "pairing-code");
  // The streamer enters the code on Twitch.
  const entered = await emulator("POST", "/__emulator/pairings/enter", { user_code: code, channel_id: CHANNEL.id, channel_login: CHANNEL.login });
  assert.equal(entered.status, 200, JSON.stringify(entered.body));
  await page.getByText(`Connected to the channel ${CHANNEL.login}`).waitFor({ timeout: 30000 });
  await snap(page, "twitch-connected");

  await page.getByRole("button", { name: "Finish setup" }).click();
  await page.locator("#setup").waitFor({ state: "hidden" });

  // The game's character appears; the one next action is to approve it.
  const approve = page.locator("#headline").getByRole("button", { name: /^Approve / });
  await approve.waitFor({ timeout: 30000 });
  const name = (await approve.textContent()).replace(/^Approve /, "");
  await snap(page, "approval-needed");
  await approve.click();
  const published = await until("the relay to serve the character", served, 60);
  assert.equal(published.character.name, name);
  await page.getByText(new RegExp(`^Viewers see ${name} \\(`)).waitFor({ timeout: 30000 });
  await snap(page, "published");

  // The armory answers in the background and the watcher publishes again with what it learned:
  // the character's armory id, the armory icons of the gear and the abilities' metadata.
  const enriched = await until("the relay to serve the armory's data", async () => {
    const state = await served();
    return state && enrichment(state).complete ? state : null;
  }, 60);
  assert.equal(enriched.character.armory_id, 21001);
  // The preview document carries the same, answered from the resolvers' caches alone.
  const previewed = JSON.parse(await hostCall("preview/call", "get_preview_document", "{}"));
  assert.deepEqual(enrichment(previewed.state), enrichment(enriched));

  // The preview shows what the relay serves.
  const preview = await openPage("overlay-preview.html", "preview/call");
  await preview.locator(".hero .name").getByText(name).waitFor({ timeout: 15000 });
  const shown = await preview.locator(".hero").textContent();
  assert.ok(shown.includes(published.character.career_name), shown);
  for (const [stat, value] of Object.entries(published.stats || {}).slice(0, 3)) {
    const row = preview.locator(".stats summary").filter({ hasText: new RegExp(`^${stat.replace(/_/g, " ")}`, "i") });
    assert.equal((await row.locator(".v").textContent()).replace(/,/g, ""), String(value.value), stat);
  }
  await preview.getByRole("heading", { name: "Gear" }).waitFor();
  await snap(preview, "preview");
  for (const url of preview.requests) {
    const parsed = new URL(url);
    assert.ok(parsed.hostname === "127.0.0.1" || ICON_HOSTS.includes(parsed.hostname), `the preview asked ${url}`);
  }
  await preview.close();

  // One character's sharing says what viewers get now.
  await page.locator("#roster").getByRole("button", { name: `What ${name} shares` }).click();
  const sharing = page.locator("#character-sharing");
  await sharing.getByRole("heading", { name: `What ${name} shares` }).waitFor();
  assert.equal(await sharing.getByText("Now: viewers would see this").count(), 7);
  await snap(page, "character-sharing");

  // Unapproving asks first (Escape keeps everything as it was) and withdraws the character.
  const unapprove = page.locator("#roster").getByRole("button", { name: `Unapprove ${name}` });
  await unapprove.focus();
  await page.keyboard.press("Enter");
  await dialogButton("Unapprove").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-cancel", "Cancel has the focus");
  await page.keyboard.press("Escape");
  await page.locator("#confirm").waitFor({ state: "hidden" });
  assert.ok(await served(), "a cancelled unapprove withdraws nothing");
  await unapprove.click();
  await dialogButton("Unapprove").waitFor();
  await snap(page, "confirm-unapprove");
  await dialogButton("Unapprove").click();
  await until("the relay to serve nothing", async () => !(await served()), 30);
  await page.getByText("Viewers see nothing right now.").waitFor({ timeout: 30000 });
  await snap(page, "withdrawn");
  // The preview says why there is nothing to preview now, in the service's own words.
  const emptyPreview = await openPage("overlay-preview.html", "preview/call");
  await emptyPreview.getByText("Approve this character in the Companion first.").waitFor({ timeout: 15000 });
  await snap(emptyPreview, "preview-unapproved");
  await emptyPreview.close();

  // A relay outage is told in plain words.
  await emulator("POST", "/__emulator/faults", { status: 503, count: 100000 });
  await page.getByRole("button", { name: "Check again" }).click();
  await page.getByText("The viewer service cannot be reached right now").waitFor({ timeout: 30000 });
  await snap(page, "relay-outage");
  // And when it answers again, the message goes.
  await emulator("DELETE", "/__emulator/faults");
  await page.getByRole("button", { name: "Check again" }).click();
  await page.getByText("The viewer service cannot be reached right now").waitFor({ state: "hidden", timeout: 30000 });

  // Every control is named for a screen reader.
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll("button, input, select")]
      .filter((e) => !e.closest("dialog") && !(e.labels && e.labels.length) && !e.getAttribute("aria-label") && !e.textContent.trim())
      .map((e) => e.outerHTML)
  );
  assert.deepEqual(unnamed, []);

  // The activity list speaks plain words: no "key=value", identifier or bare "ok"/"failed".
  const trail = await page.locator("#trail li").allTextContents();
  assert.ok(trail.length >= 5, trail.join("\n"));
  for (const row of trail) assert.doesNotMatch(row, /=|_|\b(ok|failed)\.?$/, row);

  // The operator page asked nothing of any other place.
  for (const url of page.requests) assert.equal(new URL(url).hostname, "127.0.0.1", `the page asked ${url}`);
}
