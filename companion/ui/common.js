// What both pages share: building elements without markup strings, the career icon names of the
// panel's local assets, and images that show a labelled placeholder when they do not load.
"use strict";

(function () {
  // el("button", {class: "primary", onclick: f}, "Approve")
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name.startsWith("on") && typeof value === "function") {
        node.addEventListener(name.slice(2), value);
      } else if (name === "class") {
        node.className = value;
      } else if (name === "text") {
        node.textContent = value;
      } else {
        node.setAttribute(name, value === true ? "" : String(value));
      }
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // Replaces a container's content only when what it shows changed, so a redraw never steals the
  // keyboard focus or the scroll position of a part that stayed the same.
  function redraw(container, key, build) {
    if (container.dataset.drawn === key) return false;
    const focused = document.activeElement;
    const focusKey = focused && container.contains(focused) ? focused.dataset.focusKey : null;
    const parts = [].concat(build()).flat(Infinity);
    container.replaceChildren(
      ...parts
        .filter((part) => part !== undefined && part !== null && part !== false)
        .map((part) => (part instanceof Node ? part : document.createTextNode(String(part))))
    );
    container.dataset.drawn = key;
    if (focusKey) {
      const again = container.querySelector(`[data-focus-key="${CSS.escape(focusKey)}"]`);
      if (again) again.focus();
    }
    return true;
  }

  const CAREER_SLUGS = {
    1: "ironbreaker", 2: "slayer", 3: "rune-priest", 4: "engineer", 5: "black-orc", 6: "choppa",
    7: "shaman", 8: "squig-herder", 9: "witch-hunter", 10: "knight-of-the-blazing-sun",
    11: "bright-wizard", 12: "warrior-priest", 13: "chosen", 14: "marauder", 15: "zealot",
    16: "magus", 17: "sword-master", 18: "shadow-warrior", 19: "white-lion", 20: "archmage",
    21: "black-guard", 22: "witch-elf", 23: "disciple-of-khaine", 24: "sorcerer",
  };

  // The panel folders a file may be in, in the order tried. The desktop window names them
  // (window.velbrookPanelFolders): first the per-user folder of images extracted from the game
  // client, then the program's own. Served by the operator host there is one path, whose server
  // looks in both the same way.
  const PANELS = Array.isArray(window.velbrookPanelFolders) && window.velbrookPanelFolders.length
    ? window.velbrookPanelFolders.slice()
    : ["../../frontend/panel/"];
  // The program's own panel folder, where the placeholders are.
  const PANEL = PANELS[PANELS.length - 1];
  // Every place a panel file (a path below frontend/panel/) may be, in the order to try.
  function panelFiles(relative) {
    return PANELS.map((folder) => folder + relative);
  }

  // An image that, when it cannot load, becomes a placeholder saying what it stands for.
  function picture(source, label, className) {
    const holder = el("span", { class: `picture ${className || ""}` });
    const fallBack = () => {
      holder.replaceChildren(el("span", { class: "placeholder", text: label }));
      holder.classList.add("missing");
    };
    if (!source) {
      fallBack();
      return holder;
    }
    const image = el("img", { src: source, alt: label, loading: "lazy", decoding: "async" });
    image.addEventListener("error", fallBack, { once: true });
    holder.append(image);
    return holder;
  }

  function careerIcon(careerId, careerName) {
    const slug = CAREER_SLUGS[careerId];
    const label = careerName || "Career";
    const holder = el("span", { class: "picture career-icon" });
    // The game's own icon is there only once it was extracted from the client; ours stands in.
    const sources = [...(slug ? panelFiles(`assets/${slug}.png`) : []), `${PANEL}placeholders/career.svg`];
    let next = 0;
    const image = el("img", { alt: label });
    image.addEventListener("error", () => {
      if (next < sources.length) image.src = sources[next++];
    });
    image.src = sources[next++];
    holder.append(image);
    return holder;
  }

  // The places a slot's empty silhouette may be, in the order to try.
  function slotSilhouette(slot) {
    return panelFiles(`assets/gear-slots/${slot}.png`);
  }

  function plural(count, one, many) {
    return `${count} ${count === 1 ? one : many}`;
  }

  function words(identifier) {
    const text = String(identifier || "").replace(/_/g, " ");
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // Why viewers do not get something, as the service names it, completing "... because ...".
  const REASONS = Object.freeze({
    ok: "",
    companion_not_approved: "the character is not approved",
    category_not_publishable: "you or the game addon do not share it",
    payload_unavailable: "the game has not sent it yet",
    current_state_unavailable: "the game has not sent it yet",
    channel_publishing_paused: "publishing is paused",
    addon_export_disabled: "Export is off in the game addon",
    stale_session_log: "the game data is no longer current",
    no_snapshot: "the game has sent nothing yet",
    missing_character: "no character is logged in",
    character_payload_hidden: "the game addon hides this character",
    addon_session_goodbye: "the game closed",
    public_state_schema_invalid: "the game's update could not be checked",
    state_store_authority_unavailable: "the Companion's database could not be read",
  });

  window.velbrookUi = Object.freeze({
    el, redraw, picture, careerIcon, slotSilhouette, panelFiles, plural, words, PANEL, REASONS,
  });
})();
