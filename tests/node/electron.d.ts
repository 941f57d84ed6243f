// The little of Electron's main-process API that the package's README and
// examples/electron_main.js use, so that their types are checked without
// Electron itself (tests/node/electron_stub.js runs the example under it).
declare module 'electron' {
  export const app: {
    whenReady(): Promise<void>;
    quit(): void;
    exit(code?: number): void;
    getPath(name: 'exe' | 'temp' | 'userData'): string;
  };
  export class BrowserWindow {
    constructor(options?: { width?: number; height?: number });
    loadFile(file: string): Promise<void>;
  }
  export const dialog: {
    showErrorBox(title: string, content: string): void;
  };
}
