import { createApp } from 'vue';
import App from './shell/App.vue';
import './styles/main.css';

createApp(App).mount('#app');
