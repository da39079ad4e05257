// Runs named async cases in order for the emulator's Node tests: a line
// per case, the failures with their stack, exit status 1 when any failed.
'use strict';

async function runCases(cases, after = async () => {}) {
  let failed = 0;
  for (const [name, run] of cases) {
    try {
      await run();
      console.log(`ok    ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL  ${name}\n      ${e && e.stack ? e.stack.split('\n').slice(0, 4).join('\n      ') : e}`);
    }
  }
  await after();
  console.log(`${cases.length - failed}/${cases.length} passed`);
  process.exit(failed ? 1 : 0);
}

module.exports = { runCases };
