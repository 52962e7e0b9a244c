// The overlay preview: asks the service for the public state viewers would get now (the preview
// window may ask for nothing else) and draws it the way a viewer's panel does. Item and ability
// icons come only from the armory's two icon hosts, career, slot and talisman images from this
// machine; any image that does not load becomes a labelled placeholder.
"use strict";

(function () {
  const { el, redraw, careerIcon, slotSilhouette, panelFiles, words, PANEL } = window.velbrookUi;
  const REFRESH_MS = 5000;
  const ICON_HOSTS = ["armory.returnofreckoning.com", "killboard.returnofreckoning.com"];
  const ARMORY_ICON = "https://armory.returnofreckoning.com/icon/";

  const SLOT_NAMES = {
    helm: "Helm", right_hand: "Main hand", shoulders: "Shoulders", left_hand: "Off hand", back: "Back",
    ranged: "Ranged", body: "Body", accessory_1: "Jewel 1", gloves: "Gloves", accessory_2: "Jewel 2",
    belt: "Belt", accessory_3: "Jewel 3", boots: "Boots", accessory_4: "Jewel 4", pocket_1: "Pocket 1",
    pocket_2: "Pocket 2", event: "Event",
  };
  const STAT_NAMES = {
    weapon_skill: "Weapon Skill", ballistic_skill: "Ballistic Skill", outgoing_damage_bonus: "Damage bonus",
  };

  const $ = (id) => document.getElementById(id);
  let busy = false;

  function allowedIcon(url) {
    try {
      const parsed = new URL(url);
      return parsed.protocol === "https:" && ICON_HOSTS.includes(parsed.hostname) ? parsed.href : null;
    } catch (e) {
      return null;
    }
  }
  function armoryIcon(id) {
    return Number.isInteger(id) && id > 0 ? `${ARMORY_ICON}${id}` : null;
  }

  // Tries each source in turn, then draws the label.
  function picture(sources, label, className) {
    const list = sources.filter(Boolean);
    const holder = el("span", { class: `picture ${className || ""}` });
    const placeholder = () => {
      holder.replaceChildren(el("span", { class: "placeholder", text: label }));
      holder.classList.add("missing");
    };
    if (!list.length) {
      placeholder();
      return holder;
    }
    const image = el("img", { alt: label, decoding: "async" });
    let next = 0;
    image.addEventListener("error", () => {
      if (next < list.length) image.src = list[next++];
      else placeholder();
    });
    image.src = list[next++];
    holder.append(image);
    return holder;
  }

  function number(value) {
    return typeof value === "number" ? value.toLocaleString("en") : String(value ?? "");
  }
  function block(title, wide, ...content) {
    return el("section", { class: `block ${wide ? "wide" : ""}`, "aria-label": title }, el("h2", { text: title }), ...content);
  }
  function bar(label, current, needed) {
    const share = needed > 0 ? Math.min(100, Math.round((current / needed) * 100)) : 0;
    // Through the style object: the page's policy refuses style attributes.
    const fill = el("span");
    fill.style.width = `${share}%`;
    return el("div", {},
      el("div", { class: "bar-label" }, el("span", { text: label }), el("span", { text: needed > 0 ? `${number(current)} / ${number(needed)}` : number(current) })),
      el("div", { class: "bar", role: "progressbar", "aria-label": label, "aria-valuemin": 0, "aria-valuemax": 100, "aria-valuenow": share }, fill));
  }

  function hero(state) {
    const c = state.character || {};
    const p = state.progression;
    const bars = p
      ? el("div", { class: "bars" }, bar("Experience", p.xp_current || 0, p.xp_needed || 0), bar("Renown", p.renown_current || 0, p.renown_needed || 0))
      : null;
    return block("Character", true,
      el("div", { class: "hero" },
        careerIcon(c.career_id, c.career_name),
        el("div", {},
          el("div", { class: "name", text: c.name || "Unknown" }),
          el("div", { text: `${c.career_name || ""} · level ${p ? p.level : c.level} · renown ${p ? p.renown_rank : c.renown_rank}` }),
          el("div", { class: "muted", text: [c.server, c.realm && words(c.realm)].filter(Boolean).join(" · ") }))),
      bars);
  }

  // The panel's order: the primary stats, the defences, then whatever else the game sent.
  const STAT_ORDER = [
    "strength", "ballistic_skill", "intelligence", "toughness", "weapon_skill", "initiative", "willpower",
    "wounds", "armor", "spiritual_resistance", "corporeal_resistance", "elemental_resistance",
    "block", "parry", "evade", "disrupt",
  ];
  function ordered(values) {
    const rank = (key) => (STAT_ORDER.includes(key) ? STAT_ORDER.indexOf(key) : STAT_ORDER.length);
    return Object.entries(values).sort(([a], [b]) => rank(a) - rank(b));
  }

  function stats(values) {
    return block("Stats", false,
      el("div", { class: "stats" },
        ordered(values).map(([key, stat]) => {
          const name = STAT_NAMES[key] || words(key);
          const details = Array.isArray(stat.details) ? stat.details : [];
          const more = [];
          if (stat.base !== undefined) more.push(el("div", { text: `Base ${number(stat.base)}` }));
          if (stat.description) more.push(el("div", { text: stat.description }));
          for (const d of details) more.push(el("div", { text: `${d.label}: ${d.value}` }));
          if (stat.softcap) more.push(el("div", { text: `Soft cap ${number(stat.softcap.value ?? stat.softcap)}` }));
          return el("details", {},
            el("summary", {}, el("span", { text: name }), el("span", { class: "v", text: number(stat.value) })),
            el("div", { class: "more" }, more));
        })));
  }

  function gear(value) {
    const slots = Array.isArray(value.slots) ? value.slots : [];
    return block("Gear", true,
      el("div", { class: "gear" },
        slots.map(({ slot, item }) => {
          const where = SLOT_NAMES[slot] || words(slot);
          if (!item)
            return el("div", { class: "slot" }, picture([...slotSilhouette(slot), `${PANEL}placeholders/slot.svg`], where), el("div", {}, el("div", { class: "what muted", text: "Empty" }), el("div", { class: "where", text: where })));
          const name = item.name || `Item ${item.item_id}`;
          const talismans = (item.talisman_slots || []).filter((t) => t.talisman).map((t) =>
            picture([...(Number.isInteger(t.talisman.icon_num) && t.talisman.icon_num > 0 ? panelFiles(`assets/talismans/${t.talisman.icon_num}.png`) : []), armoryIcon(t.talisman.armory_icon)], t.talisman.name || "Talisman"));
          return el("div", { class: "slot" },
            picture([allowedIcon(item.icon_url), armoryIcon(item.armory_icon)], name),
            el("div", {},
              el("div", { class: "what", text: name }),
              el("div", { class: "where", text: where }),
              talismans.length ? el("div", { class: "talismans" }, talismans) : null));
        })));
  }

  function ability(id, abilities) {
    const meta = abilities[String(id)] || {};
    const name = meta.name || `Ability ${id}`;
    return el("span", { class: "chip" }, picture([allowedIcon(meta.icon_url)], name), el("span", { text: name }));
  }

  function build(value) {
    const abilities = value.abilities || {};
    const paths = Array.isArray(value.paths) ? value.paths : [];
    const list = (title, ids) => (Array.isArray(ids) && ids.length ? [el("h3", { text: title }), el("div", { class: "chips" }, ids.map((id) => ability(id, abilities)))] : []);
    const renown = value.renown && Array.isArray(value.renown.lines) ? value.renown : null;
    return block("Build", true,
      el("div", { class: "paths" },
        paths.map((path) => el("div", { class: "path" },
          el("div", { text: path.name || `Path ${path.index}` }),
          el("div", { class: "points", text: number(path.points) }),
          el("div", { class: "muted", text: "mastery points" })))),
      ...list("Abilities", value.purchased_abilities),
      ...list("Tactics", value.slotted_tactics),
      ...list("Morale", (value.morale_slots || []).filter((id) => id > 0)),
      renown
        ? [el("h3", { text: renown.points_spent !== undefined ? `Renown (${number(renown.points_spent)} points)` : "Renown" }),
           el("div", { class: "chips" }, renown.lines.map((line) => el("span", { class: "chip", text: `${line.name} ${line.rank}` })))]
        : null);
  }

  function currencies(value) {
    const rows = Array.isArray(value.values) ? value.values : [];
    return block("Currencies", false,
      el("table", {}, el("tbody", {}, rows.map((row) => el("tr", {},
        el("th", { scope: "row" }, el("span", { class: "chip" }, picture([armoryIcon(row.armory_icon)], row.label), row.label)),
        el("td", { text: row.unit === "brass" ? brass(row.amount) : number(row.amount) }))))));
  }

  function brass(amount) {
    const gold = Math.floor(amount / 10000), silver = Math.floor((amount % 10000) / 100), copper = amount % 100;
    return [gold && `${gold} gold`, silver && `${silver} silver`, `${copper} brass`].filter(Boolean).join(" ");
  }

  function activity(value) {
    const composition = value.scenario_composition;
    const side = (name, rows) =>
      Array.isArray(rows) && rows.length
        ? [el("h3", { text: name }), el("div", { class: "chips" }, rows.map((r) => el("span", { class: "chip" }, careerIcon(r.career_id, words(r.role)), `${words(r.role)} × ${r.count}`)))]
        : [];
    const zones = value.zone_context && Array.isArray(value.zone_context.zones) ? value.zone_context.zones : [];
    return block("Activity", false,
      el("p", { class: "name", text: value.zone_name || "Somewhere" }),
      el("p", { class: "muted", text: [value.in_scenario && "In a scenario", value.in_rvr && "In RvR", value.paired_zone_name && `Paired with ${value.paired_zone_name}`].filter(Boolean).join(" · ") }),
      zones.map((zone) => el("p", { text: zone.lore })),
      composition ? [...side("Order", composition.order), ...side("Destruction", composition.destruction)] : null);
  }

  function liveEvents(value) {
    const events = Array.isArray(value.active_events) ? value.active_events : [];
    const task = (t, sub) => [
      el("div", { class: `task ${sub ? "sub" : ""}` }, el("span", { text: t.name }), el("span", { text: `${number(t.current)} / ${number(t.max)}` })),
      ...(t.subtasks || []).flatMap((s) => task(s, true)),
    ];
    return block("Live events", true,
      events.length
        ? events.map((event) => el("div", { class: "event" },
            el("h3", { text: `${event.title}${event.ended ? " (ended)" : ""}` }),
            event.overall ? bar("Progress", event.overall.current || 0, Math.max(0, ...(event.overall.reward_tiers || []).map((t) => t.threshold))) : null,
            (event.tasks || []).flatMap((t) => task(t, false))))
        : el("p", { class: "muted", text: "No live event right now." }));
  }

  function panel(state) {
    const parts = [hero(state)];
    if (state.stats) parts.push(stats(state.stats));
    if (state.currencies) parts.push(currencies(state.currencies));
    if (state.activity) parts.push(activity(state.activity));
    if (state.equipped_gear) parts.push(gear(state.equipped_gear));
    if (state.build) parts.push(build(state.build));
    if (state.live_events) parts.push(liveEvents(state.live_events));
    return parts;
  }

  // The document without its dates, so a redraw happens only when what viewers see changed.
  function contentKey(state) {
    const { generated_utc, expires_utc, ...rest } = state;
    return JSON.stringify(rest);
  }

  async function load(button) {
    if (busy) return;
    busy = true;
    if (button) button.disabled = true;
    try {
      const answer = await window.velbrook.call("get_preview_document");
      if (answer && answer.ok && answer.state) {
        $("message").textContent = "";
        $("panel").hidden = false;
        redraw($("panel"), contentKey(answer.state), () => panel(answer.state));
        $("updated").textContent = `Updated ${new Date().toLocaleTimeString()}`;
      } else {
        $("message").textContent = (answer && answer.error) || "The current Overlay data is unavailable.";
        $("panel").hidden = true;
        delete $("panel").dataset.drawn;
      }
    } finally {
      busy = false;
      if (button) button.disabled = false;
    }
  }

  function loop() {
    load(null).finally(() => setTimeout(loop, REFRESH_MS));
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("refresh").addEventListener("click", (e) => load(e.currentTarget));
    loop();
  });
})();
