/// <reference types="vite/client" />

declare const __SERVICE_ORIGIN__: string;
declare const __TEST_BUILD__: boolean;

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}
