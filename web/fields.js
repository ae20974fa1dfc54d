// SPDX-License-Identifier: MIT
// The settings, strict: #colours takes whole numbers from 2 to 256 and
// #sample whole numbers from 1. An empty field, a fraction, a sign or text
// is invalid: the field is marked (aria-invalid, its note shown) and
// settings() gives null until it is mended.
'use strict';

// The largest value the module's int takes; a larger sample factor reads
// as this, as the command line's -s does.
const INT_MAX = 2147483647;

const FIELDS = [
  {id: 'colours', min: 2, max: 256},
  {id: 'sample', min: 1, max: INT_MAX},
];

// The field's whole number within its bounds, or null. Blanks around the
// digits are let pass; anything else but digits is not.
function fieldValue(input, field) {
  const text = input.value.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const value = Math.min(Number(text), INT_MAX);
  return value >= field.min && value <= field.max ? value : null;
}

// Marks each field valid or not; the settings {colours, sample} when all
// are valid, else null.
function settings() {
  const values = {};
  let valid = true;
  for (const field of FIELDS) {
    const input = document.getElementById(field.id);
    const value = fieldValue(input, field);
    if (value === null) {
      input.setAttribute('aria-invalid', 'true');
      valid = false;
    } else {
      input.removeAttribute('aria-invalid');
    }
    document.getElementById(`${field.id}-note`).hidden = value !== null;
    values[field.id] = value;
  }
  return valid ? values : null;
}

// Calls `changed` whenever a field is edited, once the fields are marked.
function watchFields(changed) {
  for (const field of FIELDS) {
    document.getElementById(field.id).addEventListener('input', () => {
      settings();
      changed();
    });
  }
}
