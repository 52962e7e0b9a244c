// The operator page: draws what the service decides (the projection, the setup status, the pairing
// status) and calls its operations. It decides nothing itself. It asks for the projection's
// revision often and cheaply, fetches the whole document only when that number moved, and redraws
// only the parts whose content changed. No call ever blocks the page: every button waits for its
// own answer while the rest stays usable.
"use strict";

(function () {
  const { el, redraw, careerIcon, words, plural, REASONS } = window.velbrookUi;
  const call = window.velbrook.call;

  const POLL_MS = 1500;
  const CATEGORY_NAMES = {
    progression: "Level and renown",
    stats: "Stats",
    activity: "Where you are and what you do",
    currencies: "Currencies",
    equipped_gear: "Equipped gear",
    build: "Build and masteries",
    live_events: "Live events",
  };

  const BASIS = {
    current: "Now",
    if_approved_now: "If you approve now",
    if_active: "When you play this character",
    if_approved_and_active: "If you approve it and play it",
  };

  const page = {
    revision: null,
    projection: null,
    setup: null,
    update: null,
    sharingKey: null,
    sharingRows: null,
    policyRows: null,
    polling: false,
    pairingPollAt: 0,
    lastFailure: "",
  };

  const $ = (id) => document.getElementById(id);

  // ---- talking to the service ----

  // The service's own texts are already written for the streamer; these are the few that are not.
  function plainError(text) {
    const message = String(text || "Something went wrong.");
    if (/^unknown operation|must be a (non-empty string|boolean)|^unexpected argument/.test(message))
      return "This window and the Companion do not match. Install the Companion again.";
    if (/relay|HTTP|timed out|connection|TLS|certificate/i.test(message) && !/\.\s*$/.test(message))
      return "The viewer service could not be reached. The Companion keeps trying; check your internet connection if this lasts.";
    return message;
  }

  let noticeTimer = 0;
  function say(text) {
    $("alert").textContent = "";
    $("notice").textContent = text;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => ($("notice").textContent = ""), 10000);
  }
  function complain(text) {
    $("notice").textContent = "";
    $("alert").textContent = plainError(text);
  }
  function failureOf(result) {
    if (!result || typeof result !== "object") return "";
    if (result.error) return result.error;
    if (result.ok === false && !result.cancelled) return result.message || "That did not work.";
    return "";
  }

  // Runs one operation for a button: the button waits, the page does not.
  async function act(button, operation, args, done) {
    if (button) {
      button.disabled = true;
      button.setAttribute("aria-busy", "true");
    }
    try {
      const result = await call(operation, args || {});
      const failure = failureOf(result);
      if (failure) complain(failure);
      else if (done) {
        const text = done(result);
        if (text) say(text);
      }
      await refresh(true);
      return result;
    } finally {
      if (button && button.isConnected) {
        button.disabled = false;
        button.removeAttribute("aria-busy");
      }
    }
  }

  // Asks before anything that withdraws what viewers see. Resolves to the dialog's answer.
  function confirmFirst(title, text, confirmLabel, extra) {
    const dialog = $("confirm");
    $("confirm-title").textContent = title;
    $("confirm-text").textContent = text;
    $("confirm-ok").textContent = confirmLabel;
    $("confirm-extra").replaceChildren(...(extra ? [extra] : []));
    return new Promise((resolve) => {
      const opener = document.activeElement;
      dialog.addEventListener(
        "close",
        () => {
          resolve(dialog.returnValue === "ok");
          if (opener && opener.isConnected) opener.focus();
        },
        { once: true }
      );
      dialog.returnValue = "cancel";
      dialog.showModal();
      $("confirm-cancel").focus();
    });
  }

  // ---- polling ----

  async function refresh(force) {
    if (page.polling && !force) return;
    page.polling = true;
    try {
      const answer = await call("get_state_revision");
      if (answer.unreachable || answer.error) {
        showFailure(answer.error);
        return;
      }
      if (!force && answer.revision === page.revision && page.projection) return;
      // The setup status inspects the game folder, so it is asked for only while setup is not
      // complete, or when the streamer acts.
      const setupWanted = force || !page.setup || page.setup.step !== "complete";
      const [projection, setup] = await Promise.all([
        call("get_state"),
        setupWanted ? call("get_setup_status") : Promise.resolve(page.setup),
      ]);
      if (projection.unreachable) {
        showFailure(projection.error);
        return;
      }
      showFailure("");
      page.revision = projection.revision === undefined ? answer.revision : projection.revision;
      page.projection = projection;
      page.setup = setup && setup.step ? setup : { unavailable: setup && setup.error };
      draw();
      // The lists drawn from calls of their own follow what they depend on: the channel's
      // sharing, the pairing and the roster.
      const dependsOn = JSON.stringify([projection.sharing, projection.twitch_pairing, projection.roster]);
      if (force || dependsOn !== page.listsDrawnFor) {
        page.listsDrawnFor = dependsOn;
        loadPolicy();
        if (page.sharingKey) loadCharacterSharing();
      }
    } finally {
      page.polling = false;
    }
  }

  function showFailure(text) {
    if (text === page.lastFailure) return;
    const shown = page.lastFailure;
    page.lastFailure = text || "";
    if (text) complain(text);
    // The service answers again: its failure goes, a failure of the streamer's own act stays.
    else if (shown && $("alert").textContent === plainError(shown)) $("alert").textContent = "";
  }

  async function pollPairing() {
    const pairing = (page.projection && page.projection.twitch_pairing) || {};
    if (!["pending", "network_error"].includes(pairing.status)) return;
    if (Date.now() < page.pairingPollAt) return;
    const wait = Number(pairing.retry_after_seconds || pairing.poll_after_seconds || 5);
    page.pairingPollAt = Date.now() + Math.max(2, wait) * 1000;
    const result = await call("poll_twitch_pairing");
    if (result.status === "connected") say(`Twitch is connected to ${result.channel_login}.`);
    await refresh(true);
  }

  function loop() {
    refresh(false)
      .then(pollPairing)
      .catch(() => {})
      .finally(() => setTimeout(loop, POLL_MS));
  }

  // ---- drawing ----

  function draw() {
    const p = page.projection;
    $("version").textContent = p.companion_version ? `version ${p.companion_version}` : "";
    drawBanners(p);
    drawHeadline(p);
    drawSetup();
    if (p.error) {
      redraw($("cards"), "error", () => el("p", { text: plainError(p.error) }));
    } else {
      drawCards(p);
      drawRoster(p);
      drawSharing(p);
      drawTrail(p);
      drawPaths(p);
      drawInstallRoot(p);
    }
    drawServiceControls(p);
    drawTwitch(p.twitch_pairing || {});
    drawPolicy();
  }

  function relayUnknown(p) {
    return p.relay_details && p.relay_details.relay_observation === "unknown";
  }
  function paired(p) {
    const status = (p.twitch_pairing || {}).status;
    return status === "connected";
  }

  function drawBanners(p) {
    const banners = [];
    const overrides = p.developer_overrides || [];
    if (overrides.length)
      banners.push({
        kind: "warn",
        text: `Developer settings are in force (${overrides.join(", ")}). This Companion may not reach the real services your viewers use.`,
      });
    if (page.update && page.update.available_version)
      banners.push({
        kind: "info",
        text: `A new version of the Companion is ready: ${page.update.available_version}.`,
        button: ["Get the new version", "open_companion_download"],
      });
    if (paired(p) && relayUnknown(p))
      banners.push({
        kind: "danger",
        text: "The viewer service cannot be reached right now, so the Companion cannot check what your viewers see. It keeps trying by itself; check your internet connection if this lasts.",
      });
    const watcher = p.watcher_degraded || {};
    if (watcher.permanent)
      banners.push({
        kind: "danger",
        text: "The game link stopped after several failures. Use Restart the game link to try again.",
      });
    redraw($("banners"), JSON.stringify(banners), () =>
      banners.map((b) =>
        el(
          "div",
          { class: `banner ${b.kind}`, role: b.kind === "danger" ? "alert" : null },
          el("span", { text: b.text }),
          b.button &&
            el("button", {
              type: "button",
              text: b.button[0],
              onclick: (e) => act(e.currentTarget, b.button[1], {}, () => "Opened in your browser."),
            })
        )
      )
    );
  }

  function servedCharacter(p) {
    const state = p.relay_details && p.relay_details.relay_state;
    return state && state.character ? state.character : null;
  }

  // The one sentence that answers "what do my viewers see right now", and the one next action.
  function drawHeadline(p) {
    const served = servedCharacter(p);
    let big;
    if (p.error) big = plainError(p.error);
    else if (served)
      big = `Viewers see ${served.name || "your character"} (${served.career_name || "unknown career"} ${served.level || ""})`.replace(" )", ")");
    else if (relayUnknown(p) && paired(p)) big = "The Companion cannot check what viewers see right now.";
    else big = "Viewers see nothing right now.";

    let next = null;
    const setup = page.setup || {};
    const live = (p.roster || []).find((row) => row.status === "Live");
    const pairing = (p.twitch_pairing || {}).status;
    if (setup.step && setup.step !== "complete") next = ["Finish setting up the Companion.", "Go to setup", () => $("setup").scrollIntoView() || focusFirst($("setup"))];
    else if (pairing !== "connected") next = ["Connect your Twitch channel so viewers can see your character.", "Connect Twitch", (e) => act(e.currentTarget, "start_twitch_pairing")];
    else if (live && !live.approved) next = [`${live.name} is in the game but not shown to viewers.`, `Approve ${live.name}`, (e) => act(e.currentTarget, "approve", { key: live.key }, () => `${live.name} is approved.`)];
    else if (!p.publishing_enabled && paired(p)) next = ["Publishing is paused.", "Resume publishing", (e) => act(e.currentTarget, "set_publishing", { enabled: true }, () => "Publishing resumed.")];
    else if (p.cards && p.cards.watcher && p.cards.watcher.value === "Stopped" && paired(p)) next = ["The game link is stopped.", "Start the game link", (e) => act(e.currentTarget, "start_services")];

    redraw($("headline-body"), JSON.stringify([big, next && next.slice(0, 2)]), () => [
      el("p", { class: "big", text: big }),
      next &&
        el("div", { class: "next" },
          el("span", { text: next[0] }),
          el("button", { type: "button", class: "primary", "data-focus-key": "next", text: next[1], onclick: next[2] })),
    ]);
  }

  function focusFirst(container) {
    const target = container.querySelector("button, input, select");
    if (target) target.focus();
  }

  const CARD_TITLES = { session: "Game", watcher: "Game link", relay: "Viewer service", publish: "What viewers see" };
  const STATE_WORDS = { ok: "Working", warn: "Needs a look", off: "Off" };
  const CARD_VALUES = {
    Connected: "Reachable", Offline: "Unreachable", Exporting: "Sending updates", "Serving nothing": "Nothing shown",
    "State unknown": "Not known yet", Handshake: "Connecting", Stale: "Out of date", "Export disabled": "Export is off",
    "Schema rejection": "Updates unreadable", Published: "Shown to viewers", "Not published": "Not shown",
    "Publish state unknown": "Not known right now", "Nothing eligible": "Nothing to show",
    "Watcher error": "Game link error", "Companion could not check what viewers see.": "The Companion could not check what viewers see.",
  };
  // The service's card details name the game's update counter ("seq"); a streamer knows updates.
  function cardDetail(name, card) {
    const detail = String(card.detail || "");
    if (name === "relay" || CARD_VALUES[detail]) return CARD_VALUES[detail] || detail;
    // Before the game's first update the card names the log it waits on; its folder is in "More".
    if ((name === "session" || name === "watcher") && /[\\/]Velbrook\.log$/i.test(detail))
      return "Waiting for the game's first update.";
    return detail
      .replace(/^(?:Read seq|Sequence) (\S+)$/, (_, n) => (n === "unknown" ? "No update read yet" : `Update ${n} read`))
      .replace(/ \/ seq (\S+)$/, (_, n) => (n === "unknown" ? "" : `, update ${n}`))
      .replace(/^Start services to write feedback and relay uploads\.$/, "Start the game link to send updates to viewers.")
      .replace(/^(\d+) snapshot lines rejected by schema$/, (_, n) => `${n} game updates could not be read`);
  }

  function drawCards(p) {
    const cards = p.cards || {};
    redraw($("cards"), JSON.stringify([cards, paired(p)]), () =>
      ["session", "watcher", "relay", "publish"].map((name) => {
        let card = cards[name] || { value: "Unknown", detail: "", state: "off" };
        // Unpaired, nothing is asked of the viewer service: say so rather than "unreachable".
        if (!paired(p) && (name === "relay" || name === "publish"))
          card = { value: "Not connected", detail: "Connect Twitch first.", state: "off" };
        return el(
          "article",
          { class: `card ${card.state}`, "aria-label": CARD_TITLES[name] },
          el("div", { class: "label", text: CARD_TITLES[name] }),
          el("div", { class: "value", text: CARD_VALUES[card.value] || card.value }),
          el("div", { class: `state ${card.state}`, text: STATE_WORDS[card.state] || card.state }),
          el("div", { class: "detail", text: cardDetail(name, card) })
        );
      })
    );
  }

  function drawServiceControls(p) {
    const running = p.cards && p.cards.watcher && p.cards.watcher.value !== "Stopped";
    const key = JSON.stringify([running, p.publishing_enabled, paired(p)]);
    redraw($("service-controls"), key, () => [
      running
        ? el("button", { type: "button", "data-focus-key": "stop", text: "Stop the game link", onclick: (e) => act(e.currentTarget, "stop_services", {}, () => "The game link is stopped.") })
        : el("button", { type: "button", "data-focus-key": "start", text: "Start the game link", onclick: (e) => act(e.currentTarget, "start_services", {}, () => "The game link is running.") }),
      el("button", { type: "button", "data-focus-key": "restart", text: "Restart the game link", onclick: (e) => act(e.currentTarget, "restart_services", {}, () => "The game link restarted.") }),
      paired(p) &&
        (p.publishing_enabled
          ? el("button", {
              type: "button", "data-focus-key": "pause", text: "Pause publishing",
              onclick: async (e) => {
                const button = e.currentTarget;
                if (await confirmFirst("Pause publishing?", "Your viewers stop seeing your character at once, until you resume.", "Pause publishing"))
                  act(button, "set_publishing", { enabled: false }, () => "Publishing is paused.");
              },
            })
          : el("button", { type: "button", class: "primary", "data-focus-key": "resume", text: "Resume publishing", onclick: (e) => act(e.currentTarget, "set_publishing", { enabled: true }, () => "Publishing resumed.") })),
    ]);
  }

  // ---- setup ----

  const STEPS = [
    ["locate", "Find the game"],
    ["addon", "Install the addon"],
    ["enable", "Enable it in the game"],
    ["pair", "Connect Twitch"],
    ["finish", "Finish"],
  ];

  function drawSetup() {
    const setup = page.setup || {};
    const section = $("setup");
    const show = !setup.step || setup.step !== "complete";
    section.hidden = !show;
    if (!show) return;
    const current = STEPS.findIndex(([step]) => step === setup.step);
    redraw($("setup-steps"), JSON.stringify([setup.step]), () =>
      STEPS.map(([step, label], index) =>
        el("li", { class: current > index ? "done" : "", "aria-current": index === current ? "step" : null },
          `${index + 1}. ${label}`, current > index ? el("span", { class: "visually-hidden", text: " (done)" }) : null)
      )
    );
    redraw($("setup-body"), JSON.stringify(setup), () => setupBody(setup));
  }

  // The folder check speaks of "the selected folder" even before the streamer selected one: on a
  // fresh start it is the usual place the game installs to.
  function rootWords(setup) {
    const status = setup.root && setup.root.status;
    if (status === "not_found" || status === "not_directory")
      return `The game is not in ${setup.install_root || "the usual place"}. Let the Companion look for it, or enter its folder.`;
    return setup.root.message;
  }

  function setupBody(setup) {
    if (setup.unavailable) return el("p", { text: plainError(setup.unavailable) });
    const message = el("p", { text: setup.message || "" });
    switch (setup.step) {
      case "locate": {
        const missing = (setup.root && setup.root.missing_markers) || [];
        const input = el("input", { type: "text", id: "game-folder", name: "game-folder", value: setup.install_root || "", autocomplete: "off", spellcheck: "false", "data-focus-key": "game-folder" });
        const use = (e) => {
          const path = input.value.trim();
          if (!path) return complain("Enter the Return of Reckoning folder first.");
          act(e.currentTarget, "setup_set_game_root", { path }, () => "Found the game.");
        };
        input.addEventListener("keydown", (e) => { if (e.key === "Enter") use({ currentTarget: useButton }); });
        const useButton = el("button", { type: "button", class: "primary", "data-focus-key": "use-folder", text: "Use this folder", onclick: use });
        return [
          el("p", { text: "Tell the Companion where Return of Reckoning is installed." }),
          setup.root && setup.root.message ? el("p", { text: rootWords(setup) }) : null,
          missing.length ? el("ul", {}, missing.map((name) => el("li", { text: `Missing: ${name}` }))) : null,
          el("div", { class: "row-actions" },
            el("button", { type: "button", class: "primary", "data-focus-key": "detect", text: "Find it for me", onclick: (e) => act(e.currentTarget, "setup_auto_detect_game_root", {}, () => "Found the game.") }),
            setup.browse_supported &&
              el("button", { type: "button", "data-focus-key": "browse", text: "Choose the folder…", onclick: (e) => act(e.currentTarget, "setup_browse_game_root", {}, (r) => (r.cancelled ? "" : "Found the game.")) })),
          el("div", { class: "field" }, el("label", { for: "game-folder", text: "Game folder" }), input),
          useButton,
        ];
      }
      case "addon": {
        const addon = setup.addon || {};
        return [
          message,
          addon.version ? el("p", { class: "muted", text: `Addon version ${addon.version}, installed into ${addon.destination || "the game"}.` }) : null,
          el("button", {
            type: "button", class: "primary", "data-focus-key": "sync", text: addon.status === "drifted" ? "Sync the addon again" : "Install the addon",
            disabled: addon.can_sync === false,
            onclick: async (e) => {
              const button = e.currentTarget;
              // The game link holds the addon's files open; stopping it for the sync lets the
              // sync start it again afterwards.
              const p = page.projection || {};
              if (p.cards && p.cards.watcher && p.cards.watcher.value !== "Stopped") await call("watcher_set", { enabled: false });
              act(button, "setup_sync_addon", {}, (r) => r.warning || r.message || "The addon is installed.");
            },
          }),
        ];
      }
      case "enable":
        return [
          el("p", { text: "Start Return of Reckoning. At the character screen, open the addon list, tick Velbrook, and log in once." }),
          el("button", { type: "button", class: "primary", "data-focus-key": "enabled", text: "Velbrook is enabled in the game", onclick: (e) => act(e.currentTarget, "setup_acknowledge_addon_enabled", {}, () => "Good: the addon is enabled in the game.") }),
        ];
      case "pair":
        // The service's words here speak of its pairing flow; the streamer needs to know where to go.
        return [el("p", { text: "Connect your Twitch channel so your viewers can see your character." }),
          el("p", { text: "Use the Twitch part of this window below to connect your channel." }),
          el("button", { type: "button", class: "primary", "data-focus-key": "to-twitch", text: "Go to Twitch", onclick: () => { $("twitch").scrollIntoView(); focusFirst($("twitch")); } })];
      case "finish":
        return [message, el("button", { type: "button", class: "primary", "data-focus-key": "finish", text: "Finish setup", onclick: (e) => act(e.currentTarget, "setup_finish", {}, () => "Setup is complete.") })];
      default:
        return message;
    }
  }

  // ---- Twitch ----

  function drawTwitch(pairing) {
    // The expiry text moves with the clock, so it is part of what is drawn.
    const minutes = pairing.expires_utc ? Math.max(0, Math.round((Date.parse(pairing.expires_utc) - Date.now()) / 60000)) : null;
    redraw($("twitch"), JSON.stringify([pairing, minutes]), () => twitchBody(pairing, minutes));
  }

  function dashboardButton(primary) {
    return el("button", { type: "button", class: primary ? "primary" : "", "data-focus-key": "dashboard", text: "Open the Twitch dashboard", onclick: (e) => act(e.currentTarget, "open_twitch_extensions", {}, () => "The Twitch dashboard opened in your browser.") });
  }
  function connectButton(label) {
    return el("button", { type: "button", class: "primary", "data-focus-key": "connect", text: label || "Connect Twitch", onclick: (e) => act(e.currentTarget, "start_twitch_pairing") });
  }
  function disconnectButton(label) {
    return el("button", {
      type: "button", class: "danger", "data-focus-key": "disconnect", text: label || "Disconnect Twitch",
      onclick: async (e) => {
        const button = e.currentTarget;
        if (await confirmFirst("Disconnect Twitch?", "Your viewers stop seeing your character, and the Companion forgets this channel until you connect again.", "Disconnect"))
          act(button, "disconnect_twitch", {}, (r) => r.message || "Twitch is disconnected.");
      },
    });
  }

  function copyCode(code, button) {
    const done = () => say(`The code ${code} is copied. Paste it on Twitch.`);
    const select = () => {
      const range = document.createRange();
      range.selectNodeContents($("pair-code"));
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      say("The code is selected: press Ctrl+C to copy it.");
    };
    if (navigator.clipboard && navigator.clipboard.writeText)
      navigator.clipboard.writeText(code).then(done, select);
    else select();
    button.focus();
  }

  function twitchBody(pairing, minutes) {
    const message = pairing.message ? el("p", { text: pairing.message }) : null;
    switch (pairing.status) {
      case "connected":
        return [
          el("p", { class: "state ok", text: `Connected to the channel ${pairing.channel_login}` }),
          message,
          el("div", { class: "row-actions" }, dashboardButton(false), disconnectButton()),
        ];
      case "pending":
      case "network_error":
      case "cancel_error": {
        const code = pairing.user_code || "";
        const copy = el("button", { type: "button", "data-focus-key": "copy", text: "Copy the code", onclick: (e) => copyCode(code, e.currentTarget) });
        return [
          el("p", { text: "On Twitch, open the configuration of the Velbrook extension and enter this code:" }),
          el("div", { class: "code-box" },
            el("span", { id: "pair-code", class: "pair-code", "aria-label": `Pairing code ${code.split("").join(" ")}`, text: code }),
            copy),
          minutes !== null ? el("p", { class: "muted", text: minutes > 0 ? `The code works for about ${plural(minutes, "more minute", "more minutes")}.` : "The code is about to expire." }) : null,
          pairing.status !== "pending" ? message : el("p", { class: "muted", text: "The Companion notices by itself when you have entered the code." }),
          el("div", { class: "row-actions" }, dashboardButton(true),
            el("button", { type: "button", "data-focus-key": "cancel", text: "Cancel", onclick: (e) => act(e.currentTarget, "cancel_twitch_pairing", {}, () => "Pairing cancelled.") })),
        ];
      }
      case "credential_error":
        return [
          el("p", { class: "state warn", text: "The Twitch connection needs attention" }),
          message,
          el("div", { class: "row-actions" },
            pairing.recoverable
              ? el("button", { type: "button", class: "primary", "data-focus-key": "recover", text: "Repair the connection", onclick: (e) => act(e.currentTarget, "recover_twitch_replacement") })
              : null,
            disconnectButton()),
        ];
      case "disconnect_failed":
        return [el("p", { class: "state warn", text: "Disconnecting did not finish" }), message, disconnectButton("Retry disconnect")];
      default:
        return [
          el("p", { class: "state off", text: "Not connected" }),
          message,
          el("p", { text: "Connect your channel so your viewers can see your character in the extension." }),
          connectButton(pairing.status === "expired" || pairing.status === "error" ? "Get a new code" : "Connect Twitch"),
        ];
    }
  }

  // ---- characters ----

  const STATUS_WORDS = { Live: "In the game now", Stale: "In the game, not updating", Stored: "Stored" };

  function drawRoster(p) {
    const rows = p.roster || [];
    redraw($("roster"), JSON.stringify(rows), () => {
      if (!rows.length)
        return el("p", { class: "muted", text: paired(p) ? "No characters yet. Log into a character in the game." : "Characters appear here once Twitch is connected and you log into the game." });
      return el("table", {},
        el("thead", {}, el("tr", {}, ["Character", "Career", "Where", "Viewers", "Actions"].map((t) => el("th", { scope: "col", text: t })))),
        el("tbody", {}, rows.map(rosterRow)));
    });
  }

  function rosterRow(row) {
    const name = row.name || "unknown";
    const actions = el("div", { class: "actions" });
    if (row.approved)
      actions.append(el("button", {
        type: "button", "data-focus-key": `unapprove:${row.key}`, text: "Unapprove", "aria-label": `Unapprove ${name}`,
        onclick: async (e) => {
          const button = e.currentTarget;
          if (await confirmFirst(`Unapprove ${name}?`, `Your viewers stop seeing ${name} at once.`, "Unapprove"))
            act(button, "unapprove", { key: row.key }, () => `${name} is no longer shown to viewers.`);
        },
      }));
    else
      actions.append(el("button", { type: "button", class: "primary", "data-focus-key": `approve:${row.key}`, text: "Approve", "aria-label": `Approve ${name}`, onclick: (e) => act(e.currentTarget, "approve", { key: row.key }, () => `${name} is approved.`) }));
    actions.append(el("button", { type: "button", "data-focus-key": `sharing:${row.key}`, text: "Sharing", "aria-label": `What ${name} shares`, onclick: () => openCharacterSharing(row.key, name) }));
    if (row.merge_candidate)
      actions.append(el("button", { type: "button", "data-focus-key": `merge:${row.key}`, text: "Merge…", "aria-label": `Merge ${name} into another character`, onclick: (e) => mergeCharacter(e.currentTarget, row) }));
    actions.append(el("button", {
      type: "button", class: "danger", "data-focus-key": `delete:${row.key}`, text: "Delete", "aria-label": `Delete ${name}`,
      onclick: async (e) => {
        const button = e.currentTarget;
        if (await confirmFirst(`Delete ${name}?`, `The Companion forgets ${name} and its approval, and viewers stop seeing it. It comes back as a new character when you play it again.`, "Delete"))
          act(button, "delete_character", { key: row.key }, (r) => (r.not_found ? `${name} was already gone.` : `${name} is deleted.`));
      },
    }));
    return el("tr", {},
      el("th", { scope: "row" }, el("span", { class: "who" }, careerIcon(row.career_id, row.career_name), name)),
      el("td", { text: `${row.career_name} · level ${row.level} · renown ${row.renown_rank}` }),
      el("td", {}, el("span", { class: "tag", text: STATUS_WORDS[row.status] || row.status })),
      el("td", {}, el("span", { class: `tag ${row.approved ? "yes" : ""}`, text: row.approved ? "Approved" : "Not approved" })),
      el("td", {}, actions));
  }

  async function mergeCharacter(button, row) {
    const name = row.name || "unknown";
    button.disabled = true;
    const candidates = await call("merge_candidates", { key: row.key });
    button.disabled = false;
    if (!Array.isArray(candidates) && !Array.isArray(candidates.result)) return complain(failureOf(candidates) || "No character to merge into was found.");
    const list = Array.isArray(candidates) ? candidates : candidates.result;
    if (!list.length) return complain(`There is no other character ${name} could be merged into.`);
    const select = el("select", { id: "merge-into" }, list.map((c) => el("option", { value: c.key, text: `${c.name} (${c.career_name} ${c.level})` })));
    const extra = el("div", { class: "field" }, el("label", { for: "merge-into", text: "Merge into" }), select);
    if (await confirmFirst(`Merge ${name}?`, `${name} becomes part of the character you choose (for a renamed character). Its own approval and sharing choices are replaced by that character's.`, "Merge", extra))
      act(button, "merge", { key: row.key, into_key: select.value }, () => `${name} is merged.`);
  }

  // ---- sharing ----

  function drawSharing(p) {
    const rows = p.sharing || [];
    redraw($("sharing"), JSON.stringify(rows), () => {
      if (!rows.length) return el("p", { class: "muted", text: "Sharing can be chosen once Twitch is connected." });
      return [
        el("p", { class: "muted", text: "For every character of your channel:" }),
        el("table", {},
          el("thead", {}, el("tr", {}, ["What", "Shared", "The game addon", ""].map((t) => el("th", { scope: "col", text: t })))),
          el("tbody", {}, rows.map((row) => sharingRow(row, null)))),
      ];
    });
  }

  function sharingRow(row, key) {
    const id = `share-${key ? "c" : "ch"}-${row.category}`;
    const label = CATEGORY_NAMES[row.category] || words(row.category);
    const box = el("input", { type: "checkbox", id, "data-focus-key": id, checked: row.is_public });
    box.addEventListener("change", async () => {
      const wanted = box.checked;
      box.checked = !wanted;
      if (!wanted && !(await confirmFirst(`Stop sharing ${label.toLowerCase()}?`, key ? "Viewers stop seeing this for this character." : "Viewers stop seeing this for every character that follows the channel rule.", "Stop sharing"))) return;
      act(box, "sharing_set", { category: row.category, is_public: wanted, observed_key: key }, () => (wanted ? `${label} is shared.` : `${label} is no longer shared.`))
        .then(() => key && loadCharacterSharing());
    });
    const sources = { character: "your choice for this character", channel: "the channel rule", default: "shared unless you say otherwise" };
    const cells = [
      el("th", { scope: "row" }, el("label", { for: id, text: label })),
      el("td", {}, el("span", { class: "switch" }, box, el("span", { text: row.is_public ? "Shared" : "Not shared" })), el("div", { class: "outcome", text: sources[row.source] || "" })),
      el("td", { text: row.addon_shared ? "Sends it" : "Does not send it" }),
    ];
    if (key) {
      const outcome = row.outcome || {};
      const reason = REASONS[outcome.reason] !== undefined ? REASONS[outcome.reason] : words(outcome.reason);
      cells.push(el("td", { class: `outcome ${outcome.would_publish ? "yes" : ""}`, text: `${BASIS[outcome.basis] || ""}: ${outcome.would_publish ? "viewers would see this" : `viewers would not see this${reason ? ` (${reason})` : ""}`}` }));
      cells.push(el("td", {}, row.source === "character"
        ? el("button", { type: "button", "data-focus-key": `reset-${row.category}`, text: "Use the channel rule", onclick: (e) => act(e.currentTarget, "sharing_reset", { category: row.category, observed_key: key }, () => `${label} follows the channel rule again.`).then(loadCharacterSharing) })
        : null));
    } else cells.push(el("td", {}));
    return el("tr", {}, cells);
  }

  function openCharacterSharing(key, name) {
    page.sharingKey = { key, name };
    loadCharacterSharing().then(() => focusFirst($("character-sharing")));
  }

  async function loadCharacterSharing() {
    if (!page.sharingKey) return;
    const { key, name } = page.sharingKey;
    const rows = await call("sharing_for", { observed_key: key });
    const list = Array.isArray(rows) ? rows : rows.result;
    redraw($("character-sharing"), JSON.stringify([key, rows]), () => [
      el("h3", { text: `What ${name} shares` }),
      Array.isArray(list)
        ? el("table", {},
            el("thead", {}, el("tr", {}, ["What", "Shared", "The game addon", "Outcome", ""].map((t) => el("th", { scope: "col", text: t })))),
            el("tbody", {}, list.map((row) => sharingRow(row, key))))
        : el("p", { text: plainError(failureOf(rows)) }),
      el("button", { type: "button", text: "Close", onclick: () => { page.sharingKey = null; $("character-sharing").replaceChildren(); delete $("character-sharing").dataset.drawn; } }),
    ]);
  }

  // ---- channel policy ----

  async function loadPolicy() {
    const rows = await call("channel_policy");
    page.policyRows = Array.isArray(rows) ? rows : rows.result || { error: failureOf(rows) };
    drawPolicy();
  }

  function drawPolicy() {
    const rows = page.policyRows;
    redraw($("policy"), JSON.stringify(rows), () => {
      if (!rows) return el("p", { class: "muted", text: "Loading…" });
      if (!Array.isArray(rows)) return el("p", { class: "muted", text: paired(page.projection || {}) ? plainError(rows.error) : "Channel rules can be set once Twitch is connected." });
      return el("table", {},
        el("thead", {}, el("tr", {}, ["What", "Channel rule", "Characters with their own choice", ""].map((t) => el("th", { scope: "col", text: t })))),
        el("tbody", {}, rows.map((row) => {
          const label = CATEGORY_NAMES[row.category] || words(row.category);
          const shared = row.baseline && row.baseline.is_public;
          const exceptions = row.exceptions || {};
          return el("tr", {},
            el("th", { scope: "row", text: label }),
            el("td", { text: shared ? "Shared" : "Not shared" }),
            el("td", { text: exceptions.total ? `${exceptions.total} (${exceptions.divergent || 0} differ from the rule)` : "none" }),
            el("td", {}, el("button", { type: "button", "data-focus-key": `policy-${row.category}`, text: shared ? "Stop sharing for the channel…" : "Share for the channel…", onclick: (e) => changePolicy(e.currentTarget, row.category, label, !shared) })));
        })));
    });
  }

  async function changePolicy(button, category, label, proposed) {
    button.disabled = true;
    const preview = await call("channel_policy_preview", { category, proposed_is_public: proposed });
    button.disabled = false;
    if (failureOf(preview)) return complain(failureOf(preview));
    const counts = preview.counts || {};
    const affected = (counts.approved_followers || 0) + (counts.unapproved_followers || 0);
    const text = `${plural(affected, "character follows", "characters follow")} the channel rule (${counts.approved_followers || 0} approved) and would ${proposed ? "start" : "stop"} sharing ${label.toLowerCase()}. ${plural(counts.character_exceptions_unchanged || 0, "character keeps its", "characters keep their")} own choice.`;
    if (await confirmFirst(proposed ? `Share ${label.toLowerCase()}?` : `Stop sharing ${label.toLowerCase()}?`, text, proposed ? "Share" : "Stop sharing"))
      act(button, "sharing_set", { category, is_public: proposed, observed_key: null }, () => "The channel rule is changed.").then(loadPolicy);
  }

  // ---- trail and the rest ----

  // Lines that read the same once in plain words (the service keeps apart what differs only in
  // its technical details) are shown once with their count, at the newest one's time.
  function plainRuns(rows) {
    const runs = [];
    for (const row of rows) {
      const line = window.velbrookTrail.plainRow(row);
      const last = runs[runs.length - 1];
      if (last && last.text === line.text) last.count += 1;
      else runs.push({ ...line, count: 1 });
    }
    return runs;
  }

  function drawTrail(p) {
    const events = p.events || [];
    redraw($("trail"), JSON.stringify(events), () =>
      events.length
        ? plainRuns(events).map(({ time, text, count }) =>
            el("li", {}, el("time", { class: "when", text: time }), el("span", { text: count > 1 ? `${text} (${count} times)` : text })))
        : el("li", { class: "muted", text: "Nothing yet." })
    );
  }

  function drawInstallRoot(p) {
    const folder = $("install-root");
    const root = p.config && p.config.install_root;
    if (folder && root && document.activeElement !== folder && folder.dataset.shown !== root) {
      folder.value = root;
      folder.dataset.shown = root;
    }
  }

  function drawPaths(p) {
    const paths = (p.relay_details && p.relay_details.paths) || {};
    const names = { log: "Game log", feedback: "Addon feedback file", state_db: "Companion database", event_log: "Companion event log" };
    redraw($("paths"), JSON.stringify(paths), () =>
      Object.entries(names).flatMap(([k, label]) => (paths[k] ? [el("dt", { text: label }), el("dd", { text: paths[k] })] : []))
    );
  }

  function drawMore() {
    const folder = el("input", { type: "text", id: "install-root", autocomplete: "off", spellcheck: "false" });
    const change = (e) => {
      const path = folder.value.trim();
      if (!path) return complain("Enter the Return of Reckoning folder first.");
      act(e.currentTarget, "set_config", { install_root: path }, (r) => (r.changed ? "The game folder is changed." : "That is the game folder already."));
    };
    $("more").replaceChildren(
      el("div", { class: "field wide" }, el("label", { for: "install-root", text: "Return of Reckoning folder" }), folder),
      el("button", { type: "button", text: "Change the game folder", onclick: change }),
      el("button", { type: "button", text: "Choose the game folder…", onclick: (e) => act(e.currentTarget, "browse_game_root", { current_path: folder.value.trim() || null }, (r) => (r.cancelled ? "" : "The game folder is changed.")) }),
      el("button", { type: "button", text: "Back up the database", onclick: (e) => act(e.currentTarget, "backup_now", {}, (r) => `Backup saved: ${r.backup_path}`) }),
      el("button", { type: "button", text: "Export my content", onclick: (e) => act(e.currentTarget, "export_content", { out_path: null }, (r) => `Saved to ${r.export_path}`) })
    );
  }

  // ---- start ----

  function start() {
    $("refresh").addEventListener("click", async (e) => {
      const button = e.currentTarget;
      button.disabled = true;
      const answer = await call("refresh_state");
      if (failureOf(answer)) complain(failureOf(answer));
      await refresh(true);
      button.disabled = false;
    });
    $("open-preview").addEventListener("click", (e) => act(e.currentTarget, "open_overlay_preview"));
    drawMore();
    if (!window.velbrook.available()) complain("The Companion's service is not connected to this window. Close it and open the Companion again.");
    loop();
    call("get_update_status").then((update) => {
      page.update = update;
      if (page.projection) drawBanners(page.projection);
    });
  }

  document.addEventListener("DOMContentLoaded", start);
})();
