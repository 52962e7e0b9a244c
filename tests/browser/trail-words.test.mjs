// The activity list's lines as the service writes them, read back into plain words by the page's
// own trail.js. Each technical line the service can write appears once; the rule for all of them
// is that no identifier, "key=value" pair or "ok"/"failed" suffix reaches the streamer.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";

const SOURCE = process.env.VELBROOK_SOURCE_ROOT || path.resolve(import.meta.dirname, "../..");
// As the page loads them: the shared words first.
const context = vm.createContext({ window: {} });
for (const file of ["common.js", "trail.js"])
  vm.runInContext(fs.readFileSync(path.join(SOURCE, "companion/ui", file), "utf8"), context);
const { window } = context;
const { plainRow } = window.velbrookTrail;

const CASES = [
  ["12:00:01  app closed stopped_companion=no", "12:00:01", "The Companion closed."],
  ["12:00:01  app closed stopped_companion=yes", "12:00:01", "The Companion closed and stopped the game link."],
  ["12:00:00  app started", "12:00:00", "The Companion started."],
  ["12:00:02  poll Brondrik seq=7 approved publish=published_to_relay relay=upload reasons=log_changed,startup", "12:00:02", "Viewers got Brondrik's latest update."],
  ["12:00:02  poll Anna Maria seq=- not-approved publish=blocked block=companion_not_approved", "12:00:02", "Viewers see nothing because Anna Maria is not approved."],
  ["12:00:02  poll - seq=- not-approved publish=blocked block=no_snapshot", "12:00:02", "Viewers see nothing because the game has sent nothing yet."],
  ["12:00:02  poll Brondrik seq=9 approved publish=relay_error", "12:00:02", "Brondrik's update could not reach the viewer service; the Companion keeps trying."],
  ["12:00:02  poll Brondrik seq=9 approved publish=blocked_clear_failed block=stale_session_log", "12:00:02", "Viewers could not be cleared yet (the game data is no longer current); the Companion keeps trying."],
  ["12:00:03  Game session closing; waiting 20s for reload", "12:00:03", "The game is closing; waiting 20 seconds in case it is only reloading."],
  ["12:00:03  Game session ended; viewer clear failed", "12:00:03", "The game closed, but viewers could not be cleared yet; the Companion keeps trying."],
  ["12:00:04  clear public-state Brondrik block=channel_publishing_paused ok", "12:00:04", "Viewers no longer see Brondrik: publishing is paused."],
  ["12:00:04  clear public-state Brondrik block=addon_session_goodbye failed", "12:00:04", "Brondrik could not be withdrawn from viewers yet; the Companion keeps trying."],
  ["12:00:05  service start_services ok companion_pid=-", "12:00:05", "The game link started."],
  ["12:00:05  service stop_services failed companion_pid=4242", "12:00:05", "The game link could not be stopped."],
  ["12:00:06  character approved Brondrik seq=12", "12:00:06", "You approved Brondrik."],
  ["12:00:06  character merged Anna Maria seq=-", "12:00:06", "You merged Anna Maria with another character."],
  ["12:00:07  clear after unapprove Brondrik ok", "12:00:07", "Brondrik was withdrawn from viewers after you unapproved it."],
  ["12:00:07  clear after operator_app_close Brondrik failed", "12:00:07", "Brondrik could not be withdrawn from viewers because the Companion closed; the Companion keeps trying."],
  ["12:00:08  settings changed install_root,poll_seconds services=restarted", "12:00:08", "You changed the settings (install root, poll seconds); the game link restarted."],
  ["12:00:08  settings changed -", "12:00:08", "You changed the settings."],
  ["12:00:09  addon sharing changed: stats off, equipped_gear on", "12:00:09", "In the game addon: stats not shared, equipped gear shared."],
  ["12:00:10  relay now serving Brondrik", "12:00:10", "Viewers now see Brondrik."],
  ["12:00:10  relay now serving 0123456789abcdef0123456789abcdef", "12:00:10", "Viewers now see your character."],
  ["12:00:10  relay stopped serving (cleared or expired)", "12:00:10", "Viewers no longer see a character."],
  ["12:00:11  snapshot schema rejected 3 line(s)", "12:00:11", "The game addon sent 3 updates the Companion could not read; installing the addon again usually fixes this."],
  ["12:00:12  went live (pagestreamer)", "12:00:12", "Publishing is on for pagestreamer."],
  ["12:00:12  publishing paused (pagestreamer)", "12:00:12", "Publishing is paused for pagestreamer."],
  ["12:00:13  twitch_pairing_completed ok", "12:00:13", "Twitch is connected."],
  ["12:00:13  first_run_addon_synced failed", "12:00:13", "The game addon could not be installed."],
  ["12:00:14  local_talisman_icon_extraction_failed ok", "12:00:14", "Some pictures could not be taken from the game files; the overlay shows stand-ins for them."],
  ["12:00:14  local_icon_sources_unreadable failed", "12:00:14", "Some pictures could not be taken from the game files; the overlay shows stand-ins for them."],
  ["12:00:14  local_talisman_icons_provisioned ok", "12:00:14", "Pictures were taken from the game files."],
  ["12:00:14  tray_icon ok", "12:00:14", "The Companion looked for a system tray to put its icon in."],
  ["12:00:15  watcher_restart_pending failed", "12:00:15", "Watcher restart pending (it did not work)."],
  ["12:00:16  poll Martyrs Square/brondrik seq=3 not-approved publish=blocked block=companion_not_approved", "12:00:16", "Viewers see nothing because Brondrik is not approved."],
  ["12:00:16  clear public-state Martyrs Square/brondrik block=companion_not_approved ok", "12:00:16", "Viewers no longer see Brondrik: the character is not approved."],
  ["--:--:--  app started", "", "The Companion started."],
  ["not json at all", "", "A line of the Companion's activity log could not be read."],
];

test("every line the service writes reads as plain words", () => {
  for (const [row, time, text] of CASES) {
    assert.deepEqual({ ...plainRow(row) }, { time, text }, row);
    assert.doesNotMatch(text, /=|_|\b(ok|failed)$/, row);
  }
});
