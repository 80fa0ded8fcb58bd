// The demo catalogue that scripts/run serves: small tools that really run.
export function addDemoTools(api) {
  api.addBuild({
    toolId: 'hello-tanvo',
    slug: 'hello-tanvo',
    version: '1.0.0',
    entrypoint: 'bin/hello',
    files: [
      {
        path: 'bin/hello',
        executable: true,
        content: '#!/bin/sh\necho "Hello from a Tanvo tool"\nsleep "${1:-5}"\n',
      },
      { path: 'README.txt', content: 'A demo tool served by the devstack.\n' },
    ],
  });
}
