// The activity list in plain words. The service hands the page its trail as short technical lines
// ("12:00:01  app closed stopped_companion=no", "12:00:03  poll Brondrik seq=7 approved
// publish=published_to_relay relay=upload"), the same lines its other readers get; here each is
// read back into its parts and said the way a streamer would say it. A line that matches nothing
// known still reads as words, never as an identifier. Loaded after common.js.
"use strict";

(function () {
  const CATEGORY = {
    progression: "level and renown",
    stats: "stats",
    activity: "location and activity",
    currencies: "currencies",
    equipped_gear: "equipped gear",
    build: "build and masteries",
    live_events: "live events",
  };

  // Why viewers see nothing, completing "... because ...".
  const BLOCK = window.velbrookUi.REASONS;

  const SERVICE = {
    start_services: ["The game link started.", "The game link could not start."],
    stop_services: ["The game link stopped.", "The game link could not be stopped."],
    restart_services: ["The game link restarted.", "The game link could not restart."],
    watcher_on: ["The game link was turned on.", "The game link could not be turned on."],
    watcher_off: ["The game link was turned off.", "The game link could not be turned off."],
  };

  // What follows "after you ..." in a withdrawal.
  const CLEAR_AFTER = {
    unapprove: "after you unapproved it",
    delete: "after you deleted it",
    publishing_paused: "because publishing was paused",
    operator_app_close: "because the Companion closed",
  };

  // Records the trail lists by their name alone, with their outcome: [done, failed].
  const EVENT = {
    operator_app_start: ["The Companion started.", "The Companion started with a problem."],
    twitch_pairing_started: ["Connecting Twitch started.", "Connecting Twitch could not start."],
    twitch_pairing_completed: ["Twitch is connected.", "Connecting Twitch did not finish."],
    twitch_pairing_cancelled: ["Connecting Twitch was cancelled.", "Connecting Twitch was cancelled."],
    twitch_disconnected: ["Twitch was disconnected.", "Twitch could not be disconnected."],
    twitch_disconnect_failed: ["Twitch could not be disconnected.", "Twitch could not be disconnected."],
    first_run_game_root_selected: ["You chose the game folder.", "That game folder could not be used."],
    first_run_addon_synced: ["The game addon was installed.", "The game addon could not be installed."],
    first_run_addon_enabled_confirmed: ["You confirmed the addon is enabled in the game.", "The addon could not be confirmed."],
    first_run_setup_completed: ["Setup is finished.", "Setup could not be finished."],
    watcher_crashed: ["The game link stopped unexpectedly and is starting again.", "The game link stopped unexpectedly and is starting again."],
    developer_overrides_applied: ["Developer settings are in use.", "Developer settings could not be read."],
    tray_icon: ["The Companion looked for a system tray to put its icon in.", "The Companion could not put its icon in the system tray."],
  };

  function sentence(text) {
    const trimmed = String(text).trim();
    return trimmed.charAt(0).toUpperCase() + trimmed.slice(1);
  }
  // Without a name the line carries what it made of the character's key, "Server Name/name";
  // the name alone is what the streamer knows.
  function who(character) {
    if (!character || character === "-") return "your character";
    const name = character.slice(character.lastIndexOf("/") + 1);
    return name ? name.charAt(0).toUpperCase() + name.slice(1) : character;
  }
  function because(reason, character) {
    if (reason === "companion_not_approved" && character && character !== "-")
      return `${who(character)} is not approved`;
    return (reason !== "ok" && BLOCK[reason]) || "the game data is not ready";
  }
  function identifierWords(identifier) {
    return String(identifier).replace(/[_-]+/g, " ").trim();
  }

  function poll(character, approval, decision, block) {
    const name = who(character);
    switch (decision) {
      case "published_to_relay":
        return `Viewers got ${name}'s latest update.`;
      case "relay_error":
        return `${sentence(name)}'s update could not reach the viewer service; the Companion keeps trying.`;
      case "public_state_written":
        return `${sentence(name)}'s update for viewers is ready.`;
      case "contract_error":
        return "The game sent an update the Companion could not use.";
      case "blocked_clear_failed":
        return `Viewers could not be cleared yet (${because(block, character)}); the Companion keeps trying.`;
      default:
        return `Viewers see nothing because ${because(block, approval === "approved" ? "" : character)}.`;
    }
  }

  function sharingChanges(list) {
    if (list === "-") return "The game addon's sharing changed.";
    const parts = list.split(", ").map((part) => {
      const [category, state] = part.split(" ");
      return `${CATEGORY[category] || identifierWords(category)} ${state === "on" ? "shared" : "not shared"}`;
    });
    return `In the game addon: ${parts.join(", ")}.`;
  }

  // [pattern, (match) => words], tried in order against the text after the time.
  const LINES = [
    [/^poll (.+) seq=\S+ (approved|not-approved) publish=(\S*)(?: block=(\S+))?(?: relay=upload)?(?: reasons=\S+)?$/,
      (m) => poll(m[1], m[2], m[3], m[4])],
    [/^Game session closing; waiting 20s for reload$/,
      () => "The game is closing; waiting 20 seconds in case it is only reloading."],
    [/^Game session continued; pending close cancelled$/, () => "The game carried on after a reload."],
    [/^Game session ended; viewer state cleared$/, () => "The game closed; viewers no longer see the character."],
    [/^Game session ended; viewer clear failed$/,
      () => "The game closed, but viewers could not be cleared yet; the Companion keeps trying."],
    [/^clear public-state (.+) block=(\S*) (ok|failed)$/, (m) =>
      m[3] === "ok"
        ? `Viewers no longer see ${who(m[1])}: ${because(m[2], "")}.`
        : `${sentence(who(m[1]))} could not be withdrawn from viewers yet; the Companion keeps trying.`],
    [/^service (\S+) (ok|failed) companion_pid=\S+$/, (m) => {
      const texts = SERVICE[m[1]];
      if (texts) return texts[m[2] === "ok" ? 0 : 1];
      return `${sentence(identifierWords(m[1]))} ${m[2] === "ok" ? "done" : "did not work"}.`;
    }],
    [/^character (\S+) (.+) seq=\S+$/, (m) => {
      const texts = { approved: "You approved", unapproved: "You unapproved", deleted: "You deleted" };
      if (m[1] === "merged") return `You merged ${who(m[2])} with another character.`;
      return `${texts[m[1]] || sentence(identifierWords(m[1]))} ${who(m[2])}.`;
    }],
    [/^clear after (\S+) (.+) (ok|failed)$/, (m) => {
      const why = CLEAR_AFTER[m[1]] || "";
      return m[3] === "ok"
        ? `${sentence(who(m[2]))} was withdrawn from viewers${why ? " " + why : ""}.`
        : `${sentence(who(m[2]))} could not be withdrawn from viewers${why ? " " + why : ""}; the Companion keeps trying.`;
    }],
    [/^settings changed (.*?)( services=restarted)?$/, (m) => {
      const fields = m[1] === "-" ? "" : m[1].split(",").map(identifierWords).join(", ");
      return `You changed the settings${fields ? ` (${fields})` : ""}${m[2] ? "; the game link restarted" : ""}.`;
    }],
    [/^addon sharing changed: (.*)$/, (m) => sharingChanges(m[1])],
    [/^relay stopped serving \(cleared or expired\)$/, () => "Viewers no longer see a character."],
    [/^relay now serving (.+)$/, (m) =>
      // Without a name the line carries the served character's id, which means nothing to anyone.
      /^[0-9a-f]{16,}$|^-$/.test(m[1]) ? "Viewers now see your character." : `Viewers now see ${m[1]}.`],
    [/^snapshot schema rejected (\d+) line\(s\)$/, (m) =>
      `The game addon sent ${m[1] === "1" ? "an update" : `${m[1]} updates`} the Companion could not read; installing the addon again usually fixes this.`],
    [/^snapshot schema accepting new lines again$/, () => "The game addon's updates are readable again."],
    [/^went live \((.*)\)$/, (m) => `Publishing is on for ${m[1] || "your channel"}.`],
    [/^publishing paused \((.*)\)$/, (m) => `Publishing is paused for ${m[1] || "your channel"}.`],
    [/^app started$/, () => "The Companion started."],
    [/^app closed stopped_companion=yes$/, () => "The Companion closed and stopped the game link."],
    [/^app closed stopped_companion=no$/, () => "The Companion closed."],
    [/^(\S+) (ok|failed)$/, (m) => {
      const texts = EVENT[m[1]];
      if (texts) return texts[m[2] === "ok" ? 0 : 1];
      // The game's pictures (icons, mastery backdrops, talismans, the viewer context) are taken
      // from its files when the game link starts; without them the overlay draws stand-ins.
      if (/^(local|viewer_context)_/.test(m[1]))
        return m[2] === "ok" && !/failed|unreadable|unavailable|incomplete|error/.test(m[1])
          ? "Pictures were taken from the game files."
          : "Some pictures could not be taken from the game files; the overlay shows stand-ins for them.";
      return `${sentence(identifierWords(m[1]))}${m[2] === "ok" ? "." : " (it did not work)."}`;
    }],
  ];

  // "hh:mm:ss  text" -> {time, text}; the time is empty for a line the log could not read.
  function plainRow(row) {
    const framed = /^(\d\d:\d\d:\d\d|--:--:--)  (.*)$/.exec(String(row));
    if (!framed) return { time: "", text: "A line of the Companion's activity log could not be read." };
    const time = framed[1] === "--:--:--" ? "" : framed[1];
    for (const [pattern, say] of LINES) {
      const match = pattern.exec(framed[2]);
      if (match) return { time, text: say(match) };
    }
    return { time, text: sentence(identifierWords(framed[2])) };
  }

  window.velbrookTrail = Object.freeze({ plainRow });
})();
