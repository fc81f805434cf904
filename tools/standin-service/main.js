#!/usr/bin/env node
'use strict';
// Command line of the stand-in service. The first line printed is `listening URL`, the second
// `pair PLUMTIDE-URL` with a fresh code; scripts read those two, and later lines are a log.

const { parseArgs } = require('node:util');
const { StandinService, loadPrinterFile, parsePrinterOption } = require('./service');

const USAGE = `usage: main.js [options]
  --port N            port on 127.0.0.1 and ::1; 0 (the default) picks a free one
  --printers FILE     printers as JSON: [ {printerId, serial, accessCode, model}, ... ]
                      or {"printers": [...], "demand": "all" | "none" | [ids]}
  --printer SPEC      one printer, e.g. printerId=P1,serial=01S00A000000001,accessCode=12345678,model=N1
                      (repeatable; added after those of --printers)
  --demand WHICH      "all" (default), "none" or a comma-separated list of printer ids
  --code CODE         a pairing code that is valid from the start (repeatable)
  --server-url URL    the service address put in pairing URLs (default http://localhost:PORT)
  --quiet             print only the first two lines`;

function main() {
  let args;
  try {
    args = parseArgs({
      options: {
        port: { type: 'string', default: '0' },
        printers: { type: 'string' },
        printer: { type: 'string', multiple: true, default: [] },
        demand: { type: 'string' },
        code: { type: 'string', multiple: true, default: [] },
        'server-url': { type: 'string' },
        quiet: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }).values;
  } catch (err) {
    console.error(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  if (args.help) {
    console.log(USAGE);
    return;
  }
  const port = Number(args.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error(`--port: not a port: ${args.port}`);
    process.exit(2);
  }

  let service;
  try {
    const fromFile = args.printers ? loadPrinterFile(args.printers) : { printers: [] };
    const printers = [...fromFile.printers, ...args.printer.map(parsePrinterOption)];
    let demand = fromFile.demand ?? 'all';
    if (args.demand !== undefined) {
      demand = args.demand === 'all' || args.demand === 'none' ? args.demand : args.demand.split(',').filter(Boolean);
    }
    const log = args.quiet ? () => {} : (line) => console.log(`${new Date().toISOString().slice(11, 23)} ${line}`);
    service = new StandinService({ printers, demand, codes: args.code, serverUrl: args['server-url'] ?? null, log });
  } catch (err) {
    console.error(`stand-in service: ${err.message}`);
    process.exit(2);
  }

  service.listen(port).then((url) => {
    console.log(`listening ${url}`);
    console.log(`pair ${service.addCode().url}`);
  }, (err) => {
    console.error(`stand-in service: cannot listen: ${err.message}`);
    process.exit(1);
  });

  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
