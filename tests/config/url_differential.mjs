// Compares our URL parser with Node's URL (the WHATWG reference on every machine) on a corpus:
//   node url_differential.mjs <url_corpus_dump> <corpus> [<refused>]
// Every input of <refused> must be one Node accepts and we refuse: where libidn2 and Node part
// ways, we may only be the stricter one.
import { execFileSync } from "node:child_process";

const [dump, corpus, refused] = process.argv.slice(2);
if (!dump || !corpus) {
  console.error("usage: node url_differential.mjs <url_corpus_dump> <corpus>");
  process.exit(2);
}

const members = ["href", "protocol", "username", "password", "host", "hostname", "port",
                 "pathname", "search", "hash", "origin"];

function reference(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { failure: true };
  }
  return Object.fromEntries(members.map((m) => [m, url[m]]));
}

function ours(file) {
  return execFileSync(dump, [file], { encoding: "utf8", maxBuffer: 64 << 20 })
    .split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
}

let mismatches = 0;
if (refused) {
  for (const entry of ours(refused)) {
    const theirs = reference(entry.input);
    if (!entry.failure) {
      ++mismatches;
      console.log(`ACCEPTED ${JSON.stringify(entry.input)}: listed as refused, we read ${entry.href}`);
    } else if (theirs.failure) {
      ++mismatches;
      console.log(`AGREES ${JSON.stringify(entry.input)}: Node refuses it too; move it to the corpus`);
    }
  }
}

const lines = ours(corpus);
for (const mine of lines) {
  const theirs = reference(mine.input);
  const differences = [];
  if (Boolean(mine.failure) !== Boolean(theirs.failure)) {
    differences.push(`failure: ours ${Boolean(mine.failure)}, node ${Boolean(theirs.failure)}` +
                     (theirs.failure ? "" : ` (node href ${JSON.stringify(theirs.href)})`) +
                     (mine.failure ? "" : ` (our href ${JSON.stringify(mine.href)})`));
  } else if (!mine.failure) {
    for (const m of members) {
      if (mine[m] !== theirs[m]) {
        differences.push(`${m}: ours ${JSON.stringify(mine[m])}, node ${JSON.stringify(theirs[m])}`);
      }
    }
  }
  if (differences.length > 0) {
    ++mismatches;
    console.log(`MISMATCH ${JSON.stringify(mine.input)}\n  ${differences.join("\n  ")}`);
  }
}
console.log(`${lines.length} inputs compared, ${mismatches} mismatches`);
if (lines.length === 0) {
  console.log("empty corpus");
  process.exit(1);
}
process.exit(mismatches === 0 ? 0 : 1);
