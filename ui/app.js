// The pairing window: code screen, paired screen, update screen. It reaches the Link only
// through window.bridge (invoke, listen).
"use strict";

const RESET_AFTER_MS = 400;
const FOCUS_AFTER_MS = 60;
const CODE_LENGTH = 8;
const CLIPBOARD_FAILED = "Não foi possível ler a área de transferência.";
const UPDATE_FAILED = "Não foi possível atualizar. Tentaremos de novo mais tarde.";

const $ = (id) => document.getElementById(id);
const body = document.body;
const field = $("code");
const submit = $("submit");
const errorLine = $("error");

const setView = (view) => {
  body.dataset.view = view;
  if (view === "code") setTimeout(() => field.focus(), FOCUS_AFTER_MS);
};

// Only ASCII letters and digits, upper-cased, at most eight, a hyphen after the fourth.
const formatCode = (text) => {
  const kept = text.replace(/[^A-Za-z0-9]/g, "").toUpperCase().slice(0, CODE_LENGTH);
  return kept.length > 4 ? `${kept.slice(0, 4)}-${kept.slice(4)}` : kept;
};

const showError = (message) => {
  errorLine.textContent = message;
};

// Where the caret goes in the formatted code: after as many kept characters as stood before it.
const caretIn = (text, caret) => {
  const before = Math.min(text.slice(0, caret).replace(/[^A-Za-z0-9]/g, "").length, CODE_LENGTH);
  return before > 4 ? before + 1 : before;
};

// One pairing at a time: while it runs, editing the code does not offer the button again.
let pairing = false;

const offerSubmit = () => {
  submit.disabled = pairing || field.value.replace("-", "").length !== CODE_LENGTH;
};

// `caret` is the caret's place in `text`; the caret keeps its place among the characters kept.
const applyCode = (text, caret = text.length) => {
  field.value = formatCode(text);
  const at = Math.min(caretIn(text, caret), field.value.length);
  field.setSelectionRange(at, at);
  offerSubmit();
  body.classList.remove("invalid");
  showError("");
};

const pair = async () => {
  if (pairing) return;
  pairing = true;
  submit.disabled = true;
  submit.textContent = "Pareando…";
  let paired = false;
  try {
    const name = await window.bridge.invoke("pair", { code: field.value });
    $("link-name").textContent = name;
    setView("paired");
    paired = true;
  } catch (message) {
    showError(String(message));
    body.classList.add("invalid");
    setTimeout(() => body.classList.remove("invalid"), RESET_AFTER_MS);
  } finally {
    pairing = false;
    submit.textContent = "Parear";
    // After a success the button waits for the code to be edited.
    if (!paired) offerSubmit();
  }
};

field.addEventListener("input", () =>
  applyCode(field.value, field.selectionStart ?? field.value.length),
);
// Pasted text is formatted before the field's length limit can cut it, so "ab cd ef gh" fits.
field.addEventListener("paste", (event) => {
  event.preventDefault();
  const pasted = event.clipboardData?.getData("text") ?? "";
  const { selectionStart, selectionEnd, value } = field;
  const from = selectionStart ?? value.length;
  const to = selectionEnd ?? value.length;
  applyCode(value.slice(0, from) + pasted + value.slice(to), from + pasted.length);
});
field.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !submit.disabled) {
    event.preventDefault();
    pair();
  }
});
submit.addEventListener("click", pair);

$("paste").addEventListener("click", async () => {
  try {
    applyCode(await navigator.clipboard.readText());
    field.focus();
  } catch {
    showError(CLIPBOARD_FAILED);
  }
});

// Nothing dropped on the window is taken: not into the field, not as a page to open.
for (const type of ["dragenter", "dragover", "drop"]) {
  document.addEventListener(
    type,
    (event) => {
      event.preventDefault();
      if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
    },
    true,
  );
}

$("done").addEventListener("click", () => window.bridge.invoke("hide_window").catch(() => {}));

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && body.dataset.view !== "update") {
    window.bridge.invoke("hide_window").catch(() => {});
  }
});

const bar = $("fill");
const percent = $("percent");

window.bridge.listen("view", setView);
window.bridge.listen("pair-error", (message) => {
  showError(message);
  body.classList.add("invalid");
});
window.bridge.listen("paired", (name) => {
  $("link-name").textContent = name;
  setView("paired");
});
window.bridge.listen("update-started", (version) => {
  $("update-version").textContent = version;
  body.classList.add("indeterminate");
  setView("update");
});
window.bridge.listen("update-progress", (value) => {
  if (value < 0) return;
  body.classList.remove("indeterminate");
  bar.style.width = `${value}%`;
  percent.textContent = `${Math.round(value)}%`;
});
window.bridge.listen("update-ready", () => {
  percent.textContent = "Instalando…";
  body.classList.add("indeterminate");
});
window.bridge.listen("update-failed", () => {
  body.classList.remove("indeterminate");
  percent.textContent = UPDATE_FAILED;
});

// Only now may the Link deliver what it held back: every listener above is in place.
window.bridge.ready();

window.bridge
  .invoke("pairing_state")
  .then((paired) => {
    $("already").hidden = !paired;
    // A screen chosen by the Link while the answer was on its way (a pairing URL handled
    // during start-up) stays.
    if (!body.dataset.view) setView("code");
  })
  .catch(() => {});
