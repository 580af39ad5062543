// Times ONNX Runtime's MatMul session, for scripts/bench-view.sh.
//
//   node onnx_pool.js MODULE MODEL [INTRA_OP_THREADS]
//
// Prints "threads=T us_per_run=U": the process's threads once the session
// is made, and the mean time of 500 runs after 50 to warm up. Without
// INTRA_OP_THREADS the runtime sizes its pool itself.
const fs = require('fs');
const ort = require(process.argv[2]);
(async () => {
  const options = process.argv[4] ? { intraOpNumThreads: Number(process.argv[4]) } : {};
  const session = await ort.InferenceSession.create(process.argv[3], options);
  const n = 256;
  const input = new ort.Tensor('float32', new Float32Array(n * n).fill(1), [n, n]);
  const feeds = { a: input, b: input };
  for (let i = 0; i < 50; i++) await session.run(feeds);
  const runs = 500;
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) await session.run(feeds);
  const us = Number(process.hrtime.bigint() - start) / 1000 / runs;
  console.log(`threads=${fs.readdirSync('/proc/self/task').length} us_per_run=${us.toFixed(0)}`);
})();
